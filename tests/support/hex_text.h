// Byte strings written as hex text in test fixtures: "04 01 ff" and back.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::testing_support {

// Lower-case hex digits, one space between bytes: "01 0a ff".
inline std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The bytes of hex text; white space between digits is ignored, and any
// other character or an odd digit count is a mistake in the fixture.
inline std::string unhex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    const int v = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
    if (v < 0) throw std::invalid_argument("not hex text: " + std::string(text));
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits: " + std::string(text));
  return out;
}

}  // namespace qel::testing_support
