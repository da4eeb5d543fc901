// Compact JSON forms of strings and floats.
#include "codecs/json/compact_form.h"

#include <cmath>

#include "common/printed_forms.h"

namespace qel::ndjson {

// Only the quote, the backslash and bytes below 32 are escaped; every other byte, 127 and 0x80 and
// above included, is copied unchanged, so multi-byte UTF-8 passes through.
std::string cdump_string(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 12: out += "\\f"; break;
      case 10: out += "\\n"; break;
      case 13: out += "\\r"; break;
      case 9: out += "\\t"; break;
      default:
        if (c < 32) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string cdump_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return repr_float(value);
}

}  // namespace qel::ndjson
