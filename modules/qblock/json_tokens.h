// The flat JSON objects that the JSON queryable codecs store as rows:
// exactly {"k1":v1,...} with no white space and scalar values (string,
// number, true, false, null). Tokens are kept raw so a row rebuilds byte for
// byte; a query sees strings unescaped, other scalars as written, null absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

// (raw key token with its quotes, raw value token) pairs, or false when the
// line is not such an object (nested values, blanks, bad escapes, ...).
bool parse_flat_object(std::string_view line, std::vector<std::pair<std::string_view, std::string_view>>& members);

// A JSON string token (quotes included) to its bytes: escapes resolved, \u
// escapes as UTF-8 (a lone surrogate as its 3-byte form), other bytes as is.
std::string json_unescape(std::string_view token);

// How a query sees a stored value token: absent for null, the unescaped text
// of a string, the token itself otherwise. `scratch` holds unescaped text.
std::optional<std::string_view> json_query_cell(std::string_view token, std::string& scratch);

}  // namespace qel
