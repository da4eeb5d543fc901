// Helpers shared by the NDJSON codec tests: hex fixtures and one-call encodes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/ndjson/shred_derive_json.h"

namespace qel::ndjson::testing {

// "01 0a ff" -> bytes; spaces are ignored.
inline std::string unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(std::string_view bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl = true) {
  ShredDeriveJSON codec;
  return codec.encode_lines(lines, trailing_nl);
}

// The text the lines stand for.
inline std::string joined(const std::vector<std::string>& lines, bool trailing_nl) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (trailing_nl) out += '\n';
  return out;
}

}  // namespace qel::ndjson::testing
