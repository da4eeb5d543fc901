// The query of a request target read as a form: pairs split at "&" and at
// their first "=", "+" as a blank, percent escapes decoded as UTF-8 (an
// undecodable sequence becomes U+FFFD; a literal byte above 0x7F is taken
// as the Latin-1 character it is on the request line). Pairs with an empty
// value and pieces without "=" are dropped; the first value of a name wins.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qel::desktop {

std::map<std::string, std::string> decode_form_query(std::string_view query);

// Splits a request target at its first "?" into path and query.
std::pair<std::string, std::string> split_target(const std::string& target);

}  // namespace qel::desktop
