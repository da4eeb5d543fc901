// JSON string tokens to text (see json_string.h): one escape table and one
// surrogate rule for the strict and the lenient reading.
#include "common/json_string.h"

#include "common/ascii_text.h"
#include "common/utf8.h"

namespace qel {
namespace {

// The byte a one-letter escape stands for, or 0 when the letter is no such escape.
char simple_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// Four hex digits at s[at..at+4) as one UTF-16 unit, or -1.
long hex4(std::string_view s, std::size_t at) {
  if (s.size() < at + 4) return -1;
  long unit = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const int digit = ascii_hex_value(s[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The \u escape whose backslash is s[at], joined with a second \u escape
// when the two form a surrogate pair.
struct UEscape {
  char32_t code_point = 0;
  std::size_t length = 0;        // 6, 12 for a pair, 0 when four hex digits do not follow
  bool spoilt_second = false;    // a high surrogate followed by "\u" and no four hex digits
};

UEscape u_escape(std::string_view s, std::size_t at) {
  const long unit = hex4(s, at + 2);
  if (unit < 0) return {};
  UEscape u{static_cast<char32_t>(unit), 6, false};
  if (unit >= 0xD800 && unit <= 0xDBFF && at + 12 <= s.size() && s[at + 6] == '\\' && s[at + 7] == 'u') {
    const long low = hex4(s, at + 8);
    if (low < 0) {
      u.spoilt_second = true;
    } else if (low >= 0xDC00 && low <= 0xDFFF) {
      u.code_point = static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      u.length = 12;
    }
  }
  return u;
}

void append_character(std::string& out, char32_t code_point, JsonCharset charset, bool& wide) {
  if (charset == JsonCharset::utf8) {
    append_utf8(out, code_point);
  } else if (code_point > 0xFF) {
    wide = true;
    out += '?';
  } else {
    out += static_cast<char>(code_point);
  }
}

bool plain_byte(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }

// Where the decoded text goes: a string, or nowhere when only the end and
// the fault are wanted.
struct Discard {
  void append(std::string_view) {}
  void operator+=(char) {}
};
void append_character(Discard&, char32_t, JsonCharset, bool&) {}

template <class Out>
JsonStringRead read_string(std::string_view text, JsonCharset charset, Out& out) {
  JsonStringRead read;
  const auto fail = [&read](const char* why) {
    read.fault = why;
    return read;
  };
  std::size_t i = 1;
  for (;;) {
    std::size_t run = i;
    while (run < text.size() && plain_byte(text[run])) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i >= text.size()) return fail("unterminated string");
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      read.end = i + 1;
      return read;
    }
    if (c < 0x20) return fail("control character in string");
    if (i + 1 >= text.size()) return fail("unterminated string");
    const char letter = text[i + 1];
    if (letter == 'u') {
      const UEscape u = u_escape(text, i);
      if (u.length == 0 || u.spoilt_second) return fail("invalid \\uXXXX escape");
      append_character(out, u.code_point, charset, read.wide);
      i += u.length;
    } else if (const char byte = simple_escape(letter)) {
      out += byte;
      i += 2;
    } else {
      return fail("invalid escape");
    }
  }
}

}  // namespace

JsonStringRead read_json_string(std::string_view text, JsonCharset charset, std::string& out) {
  return read_string(text, charset, out);
}

JsonStringRead scan_json_string(std::string_view text) {
  Discard nowhere;
  return read_string(text, JsonCharset::utf8, nowhere);
}

bool decode_json_string(std::string_view token, std::string& out) {
  out.clear();
  if (token.empty() || token.front() != '"') return false;
  const JsonStringRead read = read_json_string(token, JsonCharset::utf8, out);
  return !read.fault && read.end == token.size();
}

std::string decode_json_string_lenient(std::string_view token) {
  std::string out;
  if (token.size() < 2) return out;
  const std::string_view s = token.substr(1, token.size() - 2);
  out.reserve(s.size());
  bool wide = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t slash = s.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, slash - i));
    if (slash + 1 >= s.size()) {
      out += '\\';
      break;
    }
    const char letter = s[slash + 1];
    i = slash + 2;
    if (letter == 'u') {
      const UEscape u = u_escape(s, slash);
      if (u.length == 0) {
        out += 'u';  // a cut or spoilt escape: its letters stay as text
        continue;
      }
      append_character(out, u.code_point, JsonCharset::utf8, wide);
      i = slash + u.length;
      continue;
    }
    const char byte = simple_escape(letter);
    out += byte ? byte : letter;
  }
  return out;
}

}  // namespace qel
