// The "fields" stream of the JSON queryable codecs: the raw key tokens of the
// columns (quotes and escapes as written), so rows rebuild byte for byte,
// and their unescaped names for queries. Layout: varint count, then per key
// a varint length and the token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

std::string encode_fields(const std::vector<std::string>& key_tokens);
// Every token must be a JSON string token; anything else raises QELError.
std::vector<std::string> parse_fields(std::string_view stream);
std::vector<std::string> field_names_of(const std::vector<std::string>& key_tokens);

}  // namespace qel
