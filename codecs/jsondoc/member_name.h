// Strict decoding of a JSON string token (quotes included) to its text, used
// for member names, whose decoded text is what names a path. Escapes follow
// RFC 8259; a raw control character or a malformed escape is a failure.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// Writes the decoded text to `out` as UTF-8 (a lone surrogate escape becomes
// its three-byte form, a surrogate pair one code point) and returns true, or
// returns false when the token is not a well-formed JSON string.
bool decode_member_name(std::string_view token, std::string& out);

}  // namespace qel
