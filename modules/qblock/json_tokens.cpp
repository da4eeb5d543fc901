// Strict scanning of flat JSON object lines.
#include "modules/qblock/json_tokens.h"

namespace qel {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// End of the string token starting at s[pos] == '"', or npos.
std::size_t scan_string(std::string_view s, std::size_t pos) {
  // On success this returns the index just past the closing quote.
  if (pos >= s.size() || s[pos] != '"') return std::string_view::npos;
  ++pos;
  while (pos < s.size()) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"') return pos + 1;
    // JSON forbids raw control characters in strings. Bytes of 0x80 and above pass without a UTF-8
    // check.
    if (c < 0x20) return std::string_view::npos;
    if (c == '\\') {
      if (pos + 1 >= s.size()) return std::string_view::npos;
      char e = s[pos + 1];
      if (e == 'u') {
        if (pos + 6 > s.size()) return std::string_view::npos;
        for (int k = 2; k < 6; ++k)
          if (!is_hex(s[pos + k])) return std::string_view::npos;
        pos += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
        return std::string_view::npos;
      pos += 2;
      continue;
    }
    ++pos;
  }
  return std::string_view::npos;
}

std::size_t scan_number(std::string_view s, std::size_t pos) {
  std::size_t p = pos;
  if (p < s.size() && s[p] == '-') ++p;
  if (p >= s.size()) return std::string_view::npos;
  // A leading 0 ends the integer part. In "01" the scan returns after the 0, and parse_flat_object
  // then rejects the '1' because it is neither ',' nor '}'.
  if (s[p] == '0') {
    ++p;
  } else if (is_digit(s[p])) {
    while (p < s.size() && is_digit(s[p])) ++p;
  } else {
    return std::string_view::npos;
  }
  if (p < s.size() && s[p] == '.') {
    ++p;
    if (p >= s.size() || !is_digit(s[p])) return std::string_view::npos;
    while (p < s.size() && is_digit(s[p])) ++p;
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (p >= s.size() || !is_digit(s[p])) return std::string_view::npos;
    while (p < s.size() && is_digit(s[p])) ++p;
  }
  return p;
}

std::size_t scan_scalar(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return std::string_view::npos;
  char c = s[pos];
  if (c == '"') return scan_string(s, pos);
  // Literals match as prefixes, so "trueX" ends after "true" and the caller rejects the X.
  for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")})
    if (s.substr(pos, lit.size()) == lit) return pos + lit.size();
  return scan_number(s, pos);
}

// Code points up to 0x10FFFF reach here: four hex digits, or a combined surrogate pair. A lone
// surrogate takes the three-byte branch.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

unsigned hex4(std::string_view s, std::size_t pos) {
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    char c = s[pos + k];
    // OR-ing with 0x20 lowercases 'A'–'F'.
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

}  // namespace

bool parse_flat_object(std::string_view line, std::vector<std::pair<std::string_view, std::string_view>>& members) {
  members.clear();
  // The shortest object is "{}", which has no members.
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
  if (line.size() == 2) return true;
  std::size_t pos = 1;
  for (;;) {
    std::size_t key_end = scan_string(line, pos);
    // A key must be followed directly by ':', and the bound check comes before line[key_end] is
    // read.
    if (key_end == std::string_view::npos || key_end >= line.size() || line[key_end] != ':') return false;
    std::size_t value_end = scan_scalar(line, key_end + 1);
    if (value_end == std::string_view::npos || value_end >= line.size()) return false;
    members.emplace_back(line.substr(pos, key_end - pos), line.substr(key_end + 1, value_end - key_end - 1));
    // A '}' ends the object only as the last byte, so `{"a":1}}` fails.
    if (line[value_end] == '}') return value_end + 1 == line.size();
    if (line[value_end] != ',') return false;
    pos = value_end + 1;
  }
}

std::string json_unescape(std::string_view token) {
  std::string out;
  if (token.size() < 2) return out;
  std::string_view s = token.substr(1, token.size() - 2);
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash that ends the text is kept as is.
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Four hex digits must fit at i+1 through i+4.
        if (i + 4 >= s.size()) {  // a cut escape (only in damaged data): keep it as text
          out += e;
          break;
        }
        unsigned cp = hex4(s, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          unsigned lo = hex4(s, i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        append_utf8(out, cp);
        break;
      }
      default: out += e; break;  // \" \\ \/
    }
  }
  return out;
}

std::optional<std::string_view> json_query_cell(std::string_view token, std::string& scratch) {
  if (token == "null") return std::nullopt;
  if (!token.empty() && token.front() == '"') {
    // The returned view points into scratch, so it is valid only until scratch next changes.
    scratch = json_unescape(token);
    return std::string_view(scratch);
  }
  return token;
}

}  // namespace qel
