// Writing and checking the "fields" stream.
#include "codecs/qjson/json_fields.h"

#include "common/errors.h"
#include "common/json_string.h"
#include "core/varint.h"
#include "codecs/queryable/json_tokens.h"
#include "codecs/queryable/queryable_format.h"

namespace qel {

// The inverse of parse_fields: the key count, then each token as a varint length followed by its
// bytes. Tokens are written as given, without checking them.
std::string encode_fields(const std::vector<std::string>& key_tokens) {
  std::string out;
  append_varint(out, key_tokens.size());
  for (const auto& k : key_tokens) {
    append_varint(out, k.size());
    out += k;
  }
  return out;
}

std::vector<std::string> parse_fields(std::string_view stream) {
  auto [n, pos] = read_varint_checked(stream, 0);
  // Each key takes at least three bytes: a length varint plus the two quotes of a string token. A
  // count above size/3 cannot fit, so it is rejected before reserve allocates for it.
  if (n > stream.size() / 3 || n > MAX_COLUMNS) throw QELError("corrupt fields stream (count)");
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t k = 0; k < n; ++k) {
    auto [len, next] = read_varint_checked(stream, pos);
    // The length is compared with the bytes left after next, not added to next, so a huge length
    // cannot overflow.
    if (len > stream.size() - next) throw QELError("corrupt fields stream (key overruns)");
    std::string token(stream.substr(next, static_cast<std::size_t>(len)));
    if (!is_string_token(token)) throw QELError("corrupt fields stream (bad key)");
    keys.push_back(std::move(token));
    pos = next + static_cast<std::size_t>(len);
  }
  if (pos != stream.size()) throw QELError("corrupt fields stream (trailing bytes)");
  return keys;
}

std::vector<std::string> field_names_of(const std::vector<std::string>& key_tokens) {
  std::vector<std::string> names;
  names.reserve(key_tokens.size());
  for (const auto& k : key_tokens) names.push_back(decode_json_string_lenient(k));
  return names;
}

}  // namespace qel
