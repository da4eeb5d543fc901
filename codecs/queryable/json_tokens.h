// The JSON object lines that the JSON queryable codecs store as rows, read
// strictly (RFC 8259: no NaN, no leading zeros, no comments), with every
// token and every run of white space kept as written so a row rebuilds byte
// for byte. A query sees a string unescaped, any other value (number,
// true/false, a nested object or array) as written, and null or a missing
// field as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

// One member of an object line: its tokens and the white space around them.
struct ObjectMember {
  std::string_view key;           // the key token, quotes and escapes as written
  std::string_view value;         // the value as written: a scalar, or a nested object or array
  std::string_view before_colon;  // white space between the key and ':'
  std::string_view after_colon;   // between ':' and the value
  std::string_view after_value;   // between the value and the ',' or '}' that follows
  std::string_view after_comma;   // after that ',' (empty for the last member)
};

// A line holding one JSON object, and the white space around its braces.
struct ObjectLine {
  std::string_view lead;        // before '{'
  std::string_view after_open;  // after '{': before the first key, or the whole inside of {}
  std::string_view trail;       // after '}'
  std::vector<ObjectMember> members;
};

// Fills `out` and returns true when `line` is exactly one JSON object with
// optional white space around it (space, tab, CR; a line holds no LF).
// Duplicate keys are allowed here; what they mean is the caller's matter.
bool parse_object_line(std::string_view line, ObjectLine& out);

// Whether `token` is exactly one JSON string token, quotes included.
bool is_string_token(std::string_view token);

// How a query sees a stored value token: absent for null and for the empty
// cell of a missing field, the unescaped text of a string, the token itself
// otherwise. `scratch` holds unescaped text.
std::optional<std::string_view> json_query_cell(std::string_view token, std::string& scratch);

}  // namespace qel
