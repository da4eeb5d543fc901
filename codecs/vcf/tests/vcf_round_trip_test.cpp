// Lossless round trips: awkward VCF shapes and random byte soup, whole-file
// and chunk by chunk at several chunk sizes, each chunk decoded by a fresh
// codec object (the shared round-trip checks).
#include <gtest/gtest.h>

#include <random>

#include "codecs/vcf/tests/vcf_test_support.h"

namespace qel {
namespace {

using vcf_test::make_vcf;

void expect_file_round_trip(const std::string& text) { testing::expect_file_roundtrip(make_vcf, "vcf", text); }
void expect_chunked_round_trip(const std::string& text, std::size_t per_chunk) {
  testing::expect_lines_roundtrip(make_vcf, "vcf chunks of " + std::to_string(per_chunk), text, per_chunk);
}

std::string all_byte_values() {
  std::string s;
  for (int b = 0; b < 256; ++b)
    if (b != '\n') s += static_cast<char>(b);
  return s;
}

TEST(VcfRoundTrip, AwkwardInputs) {
  const std::string v = "1\t100\t.\tA\tG\t50\tPASS\t.\tGT";
  const std::string cases[] = {
      "",
      "\n",
      "\n\n\n",
      "##fileformat=VCFv4.2\n#CHROM\tPOS\n",
      v + "\t0|0\t0|1\t0|0\n" + "1\t250\trs7\tC\tT\t.\tPASS\tDP=3\tGT\t0|0\t0|0\t1|1\n",
      v + "\t0|0\t0|1",                                         // no final newline
      "1\t5\t.\tA\tC\t.\t.\t.\n1\t6\t.\tA\tC\t.\t.\t.\tGT\n",    // sites only
      v + "\t0|0\n" + v + "\t0|0\t1|1\n" + v + "\t1|1\n",        // sample counts differ
      "##x\r\n" + v + "\t0|0\t0|0\r\n" + v + "\t0|1\t0|0\r\n",   // CR LF
      v + "\t0|0\n1\t0123\t.\tA\tC\t.\t.\t.\tGT\t0|0\n1\t\t.\tA\tC\t.\t.\t.\tGT\t1|1\n",
      "1\t-5\t.\tA\tC\t.\t.\t.\tGT\t0|0\n1\t+5\t.\tA\tC\t.\t.\t.\tGT\t0|0\n",
      "1\t9223372036854775807\t.\tA\tC\t.\t.\t.\tGT\t0|0\n2\t0\t.\tA\tC\t.\t.\t.\tGT\t0|0\n"
      "3\t9223372036854775807\t.\tA\tC\t.\t.\t.\tGT\t0|0\n",
      "1\t18446744073709551616\t.\tA\tC\t.\t.\t.\tGT\t0|0\n1\t99999999999999999999\t.\tA\tC\t.\t.\t.\tGT\t0|0\n",
      "1\t300\t.\tA\tC\t.\t.\t.\tGT\t0|0\n1\t200\t.\tA\tC\t.\t.\t.\tGT\t0|0\n",  // POS going back
      "\t\t\t\t\t\t\t\t\t\t\n\t\t\t\t\t\t\t\t\t\t\t\n",                      // all fields empty
      v + "\t\t\t\n" + v + "\t\t0|0\t\n",                                     // empty samples
      "#\t\t\t\t\t\t\t\t\t\t\n" + v + "\t0|0\n\n" + v + "\t0|0\n",            // '#' line with tabs, blank line
      v + "\t" + all_byte_values() + "\t0|0\n" + all_byte_values() + "\n",    // every byte value
      v + "\t0|0\t0|0\t0|0\t0|0\t0|0\t0|0\t0|0\t0|0\t0|0\t0|0\t0|0\t0|0\t0|0\t0|0\t0|0\t0|0\t0|1\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    expect_file_round_trip(text);
    for (std::size_t per_chunk : {1, 2, 3, 7, 1000}) expect_chunked_round_trip(text, per_chunk);
  }
}

// VCF-shaped text with random damage: stray tabs, CRs, '#', digits with
// leading zeros, high bytes, dropped fields.
std::string random_text(std::mt19937& rng) {
  const std::string alphabet = std::string("\t\t\t\r#0123456789|./ACGT") + std::string("\xe9\xff\x00x", 4);
  const char* tokens[] = {"0|0", "0|0", "0|0", "0|1", "1|1", "./.", "0/0:12", ""};
  std::uniform_int_distribution<int> pick(0, 99);
  std::string text;
  int lines = pick(rng) % 12;
  int samples = 1 + pick(rng) % 5;
  for (int i = 0; i < lines; ++i) {
    int shape = pick(rng);
    if (shape < 10) {
      text += "##meta=" + std::to_string(i);
    } else if (shape < 20) {
      for (int n = pick(rng) % 30; n > 0; --n) text += alphabet[pick(rng) % alphabet.size()];
    } else {
      text += std::to_string(1 + pick(rng) % 3) + "\t" + (shape < 25 ? "0" : "") + std::to_string(pick(rng) * 1000) +
              "\t.\tA\tC\t.\tPASS\t.\tGT";
      int n = shape < 30 ? samples + 1 : samples;
      for (int s = 0; s < n; ++s) text += std::string("\t") + tokens[pick(rng) % 8];
      if (shape % 7 == 0) text += "\r";
    }
    if (i + 1 < lines || pick(rng) < 70) text += "\n";
  }
  return text;
}

TEST(VcfRoundTrip, RandomDamagedText) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    std::string text = random_text(rng);
    SCOPED_TRACE(::testing::PrintToString(text));
    expect_file_round_trip(text);
    expect_chunked_round_trip(text, 1 + rng() % 5);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qel
