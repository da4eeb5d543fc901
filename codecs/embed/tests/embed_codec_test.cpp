// The embed codec: .npy headers and raw arrays split by byte plane, always
// lossless; the module's entry point makes codecs.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/embed/embed_codec.h"
#include "core/codec_module.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

using testing::CodecFactory;

// Builds codecs through the module entry point with null settings, which is how the registry would
// make them.
const CodecFactory make_embed = [] { return CodecPtr(qel_module_make_codec(nullptr)); };

std::string npy(const std::string& descr, std::size_t items, std::size_t item_bytes, int major = 1) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + std::to_string(items) + ",), }";
  // Pads the dictionary with spaces and a newline so that, for version 1, magic plus fields plus
  // dictionary is a multiple of 64 bytes. The descr "<f4" with 30 items gives a 128-byte header.
  dict += std::string(64 - (dict.size() + 11) % 64, ' ') + "\n";
  std::string f = "\x93NUMPY";
  f += static_cast<char>(major);
  f += '\0';
  if (major == 1) {
    f += static_cast<char>(dict.size() & 0xff);
    f += static_cast<char>(dict.size() >> 8);
  } else {
    for (int k = 0; k < 4; ++k) f += static_cast<char>((dict.size() >> (8 * k)) & 0xff);
  }
  f += dict;
  for (std::size_t i = 0; i < items; ++i) {
    // Values run from -3 to 21 in quarter steps. Only the first `item_bytes` bytes of the float
    // are kept, and zeros fill widths past 4. The 8-byte items are therefore a float plus four
    // zero bytes, not real doubles.
    float v = 0.25f * static_cast<float>(i % 97) - 3.0f;
    char bytes[16] = {};
    std::memcpy(bytes, &v, sizeof v);
    f.append(bytes, item_bytes);
  }
  return f;
}

TEST(EmbedCodec, RoundTripsArraysAndAnythingElse) {
  auto inputs = testing::tricky_inputs();
  inputs.push_back({"npy f4", npy("<f4", 300, 4)});
  inputs.push_back({"npy v2 f8", npy("<f8", 30, 8, 2)});
  inputs.push_back({"npy u1", npy("|u1", 13, 1)});
  // Taking 150 bytes leaves 22 bytes after the 128-byte header: five whole items plus 2 bytes.
  inputs.push_back({"npy cut mid-item", npy("<f4", 30, 4).substr(0, 150)});
  // Version 1 with a 0xffff dictionary length but only two bytes present, so `parse_npy` refuses
  // it and the file is encoded raw.
  inputs.push_back({"npy bad header length", std::string("\x93NUMPY\x01\x00\xff\xff{}", 12)});
  // Version 9 is neither 1, 2 nor 3, so the file is encoded raw.
  inputs.push_back({"npy unknown version", std::string("\x93NUMPY\x09\x00\x02\x00{}abc", 15)});
  for (const auto& [name, bytes] : inputs) testing::expect_file_roundtrip(make_embed, name, bytes);
}

TEST(EmbedCodec, ItemWidthComesFromTheHeader) {
  struct Case {
    std::string file;
    int planes;
    bool npy;
  };
  for (const auto& c : std::vector<Case>{{npy("<f4", 50, 4), 4, true},
                                         {npy("<f8", 50, 8), 8, true},
                                         {npy("|u1", 50, 1), 1, true},
                                         {std::string(41, 'r'), 4, false}}) {
    EncodeResult r = EmbedCodec().encode_bytes(c.file);
    EXPECT_EQ(r.stats["item_bytes"], c.planes);
    EXPECT_EQ(r.stats["npy"], c.npy);
    EXPECT_TRUE(r.streams.contains("plane" + std::to_string(c.planes - 1)));
  }
}

TEST(EmbedCodec, HostileStreamsRaiseQELError) {
  // The two extra bytes make the data end mid-item, so the hostile-stream checks also cover the
  // leftover bytes.
  EncodeResult r = EmbedCodec().encode_bytes(npy("<f4", 9, 4) + "xy");
  testing::expect_hostile_streams_refused(make_embed, r.streams);
}

}  // namespace
}  // namespace qel
