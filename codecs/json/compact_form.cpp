// Compact JSON forms of strings and floats, and the inverse of the string
// escapes for literals known to be in that form.
#include "codecs/json/compact_form.h"

#include <cmath>

#include "common/printed_forms.h"

namespace qel::ndjson {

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

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

void append_compact_unescaped(std::string& out, std::string_view body) {
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t slash = body.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(body.substr(i));
      return;
    }
    out.append(body.substr(i, slash - i));
    char e = slash + 1 < body.size() ? body[slash + 1] : '\\';
    i = slash + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        if (slash + 6 <= body.size()) {
          out += static_cast<char>(hex_value(body[slash + 4]) * 16 + hex_value(body[slash + 5]));
          i = slash + 6;
        }
        break;
      default: out += e;  // \" and \\ .
    }
  }
}

}  // namespace qel::ndjson
