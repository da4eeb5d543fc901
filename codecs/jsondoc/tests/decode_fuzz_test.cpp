// Runs the decoder's fuzz entry over deterministic mutations of real streams:
// every truncation, every single-byte change to a few chosen values, and
// seeded random edits. Decoding must return or raise QELError, nothing else.
#include "codecs/jsondoc/fuzz/decode_fuzz.cpp"

#include <gtest/gtest.h>

#include <random>

#include "codecs/jsondoc/doc_streams.h"

namespace qel {
namespace {

// Lays out the five doc-mode streams in the order the fuzz entry reads them, each as a varint
// length followed by its bytes. No "raw" stream is written, so the entry's sixth name gets
// nothing.
std::string fuzz_input_of(const StreamMap& streams) {
  std::string out;
  for (const char* name : {"meta", "skeleton", "colids", "value_index", "values"}) {
    const std::string& s = streams.get_or_empty(name);
    append_varint(out, s.size());
    out += s;
  }
  return out;
}

// The entry catches QELError and traps on a size or kept-stream mismatch, so any other exception
// reaches ASSERT_NO_THROW.
void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(JSONDocDecodeFuzz, MutatedStreamsNeverMisbehave) {
  const std::string docs[] = {
      "{\"a\": 1, \"b\": [true, null], \"a\": 2}\n",
      "{\"type\": \"Point\", \"coordinates\": [1.5, -2e3], \"name\": \"\xC3\xA9t\xC3\xA9\"}",
      "[[1] 2, \"x\", {\"k\": [false]}]",
  };
  std::mt19937 rng(12345);
  for (const auto& doc : docs) {
    const std::string seed = fuzz_input_of(_encode_bytes(doc).streams);
    // Every prefix, from empty to whole, so the streams end or go missing at each byte.
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) ASSERT_NO_THROW(run(seed.substr(0, cut)));
    for (std::size_t i = 0; i < seed.size(); ++i) {
      // 0x00 and 0x01 are the raw-mode and doc-mode meta bytes, and 0x0A is the line feed that
      // joins values in a chunk.
      for (unsigned char v : {0x00, 0x01, 0x0A, 0x7F, 0x80, 0xC3, 0xFF}) {
        std::string m = seed;
        m[i] = static_cast<char>(v);
        ASSERT_NO_THROW(run(m));
      }
    }
    // The fixed seed makes the 20000 rounds repeatable. Each round applies one to four edits, each
    // an overwrite, deletion or insertion of a random byte.
    for (int round = 0; round < 20000; ++round) {
      std::string m = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Stops once m is empty, since rng() % m.size() would then divide by zero.
      for (int e = 0; e < edits && !m.empty(); ++e) {
        const std::size_t at = rng() % m.size();
        switch (rng() % 3) {
          case 0: m[at] = static_cast<char>(rng()); break;
          case 1: m.erase(at, 1); break;
          default: m.insert(at, 1, static_cast<char>(rng())); break;
        }
      }
      ASSERT_NO_THROW(run(m));
    }
  }
}

}  // namespace
}  // namespace qel
