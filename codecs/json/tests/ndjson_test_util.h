// Helpers shared by the NDJSON codec tests: hex fixtures and one-call encodes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/json/shred_derive_json.h"
#include "tests/support/hex_text.h"

namespace qel::ndjson::testing {

// Stream fixtures as hex text: "01 0a ff".
using testing_support::hex;
using testing_support::unhex;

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
