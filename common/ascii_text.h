// ASCII-only letter case for protocol tokens (URL schemes, HTTP header names
// and values such as "100-continue"), where the locale must never matter.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// `s` with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string s);

// Equal when the two texts differ at most in the case of A-Z.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace qel
