// Strict JSON string decoding for member names.
#include "codecs/jsondoc/member_name.h"

#include <cstdint>

#include "common/utf8.h"

namespace qel {
namespace {

// Four hex digits at s[at..at+4), or -1.
long hex4(std::string_view s, std::size_t at) {
  // Reads s[at..at+4) as one hex number, most significant digit first, so "00e9" gives 0xE9 (233).
  // Fewer than four bytes left, or any byte that is not a hex digit, gives -1; otherwise the
  // result is in 0..0xFFFF.
  if (s.size() < at + 4) return -1;
  long value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

bool decode_member_name(std::string_view token, std::string& out) {
  out.clear();
  // The quotes are checked and then stripped. A token of two quotes leaves an empty body and
  // returns true with `out` empty; `out` is cleared first, so it never carries text from an
  // earlier call.
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  const std::string_view body = token.substr(1, token.size() - 2);
  std::size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<unsigned char>(body[i]);
    // Only bytes below 0x20 are refused here. Bytes at or above 0x80 are copied through unchanged,
    // so UTF-8 validity is not checked by this function.
    if (c < 0x20) return false;
    if (c == '"') return false;  // a closing quote before the end
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A backslash that is the last byte of the body has no escape letter after it.
    if (i + 1 >= body.size()) return false;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        const long unit = hex4(body, i);
        if (unit < 0) return false;
        i += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
          const long low = hex4(body, i + 2);
          if (low < 0) return false;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            i += 6;
          }
        }
        // A lone surrogate unit reaches append_utf8 as it stands.
        append_utf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace qel
