// Helpers shared by the vcf codec's tests: byte strings written as hex, and
// round trips whole-file and chunk by chunk the way the stream compressor
// cuts its input.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/document/vcf/vcf_codec.h"
#include "common/file_io.h"

namespace qel::vcf_test {

// "04 01 30" -> the three bytes.
inline std::string bytes(std::string_view spaced_hex) {
  std::string out;
  std::istringstream in{std::string(spaced_hex)};
  std::string pair;
  while (in >> pair) out += static_cast<char>(std::stoul(pair, nullptr, 16));
  return out;
}

// A chunk's line list and trailing flag, as the stream compressor builds them.
inline std::pair<std::vector<std::string>, bool> chunk_lines(const std::string& chunk) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = chunk.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(chunk.substr(start, nl - start));
  lines.push_back(chunk.substr(start));
  bool trailing = !chunk.empty() && chunk.back() == '\n';
  if (trailing) lines.pop_back();
  return {lines, trailing};
}

inline std::string encode_and_decode_lines(const std::string& chunk) {
  auto [lines, trailing] = chunk_lines(chunk);
  LinesResult encoded = VCFCodec().encode_lines(lines, trailing);
  return VCFCodec().decode(encoded.streams);
}

// Cuts `text` into chunks of `per_chunk` lines (newlines kept) and checks that
// every chunk decodes on its own, with a fresh codec, to its own bytes.
inline void expect_chunked_round_trip(const std::string& text, std::size_t per_chunk) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    for (std::size_t n = 0; n < per_chunk && end < text.size(); ++n) {
      std::size_t nl = text.find('\n', end);
      end = nl == std::string::npos ? text.size() : nl + 1;
    }
    std::string chunk = text.substr(start, end - start);
    ASSERT_EQ(encode_and_decode_lines(chunk), chunk) << "chunk of " << per_chunk << " lines at byte " << start;
    start = end;
  }
}

// Whole-file encode through a temporary file, then decode with a fresh codec.
inline void expect_file_round_trip(const std::string& text) {
  TempFile file(".vcf");
  {
    FileWriter w = file.writer();
    w.write(text);
    w.close();
  }
  EncodeResult encoded = VCFCodec().encode(file.path());
  ASSERT_EQ(encoded.original, text);
  ASSERT_EQ(VCFCodec().decode(encoded.streams), text);
}

}  // namespace qel::vcf_test
