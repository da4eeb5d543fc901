// The decoder on hand-made streams: the documented leniencies, every kind of
// damaged stream (each must end in a qel error, never a crash or a huge
// allocation), and a byte-mutation sweep over a real encoding.
#include <gtest/gtest.h>

#include <functional>

#include "codecs/vcf/tests/vcf_test_support.h"
#include "codecs/vcf/vcf_decoder.h"
#include "core/varint.h"

namespace qel {
namespace {

using vcf_test::unhex;

// The streams of two header lines and two variant lines of three samples.
StreamMap worked_example() {
  StreamMap s;
  s.set("meta", unhex("04 01 03 01 03 30 7C 30 02 03 30 7C 31 03 31 7C 31"));
  s.set("flags", unhex("00 00 01 01"));
  s.set("chrom", "1\n1");
  s.set("pos", unhex("C8 01 AC 02"));
  s.set("id", ".\nrs7");
  s.set("ref", "A\nC");
  s.set("alt", "G\nT");
  s.set("qual", "50\n.");
  s.set("filter", "PASS\nPASS");
  s.set("info", ".\nDP=3");
  s.set("format", "GT\nGT");
  s.set("gt", unhex("01 01 00 01 02 01"));
  s.set("verbatim", "##h\n#c");
  return s;
}

// The exact bytes worked_example must decode to, final newline included.
const std::string kExampleText =
    "##h\n#c\n1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0|0\t0|1\t0|0\n1\t250\trs7\tC\tT\t.\tPASS\tDP=3\tGT\t0|0\t0|0\t1|1\n";

// One variant line of `samples` samples with everything else empty.
StreamMap one_line(const std::string& meta, const std::string& gt, const std::string& pos = unhex("02")) {
  // Starts from the worked example so all thirteen streams exist, then sets every other text
  // column to "x" and clears verbatim. Callers supply meta and gt, and optionally pos.
  StreamMap s = worked_example();
  s.set("meta", meta);
  s.set("flags", unhex("01"));
  for (const char* c : {"chrom", "id", "ref", "alt", "qual", "filter", "info", "format"}) s.set(c, "x");
  s.set("pos", pos);
  s.set("gt", gt);
  s.set("verbatim", "");
  return s;
}

// A change applied to a fresh worked example and the exact text the decoder must then give.
struct Lenient {
  const char* name;
  std::function<void(StreamMap&)> change;
  std::string expected;
};

TEST(VcfDecoder, ReadsWhatTheEncoderWritesAndIsLenientWhereDocumented) {
  const Lenient cases[] = {
      {"worked example", [](StreamMap&) {}, kExampleText},
      {"empty file", [](StreamMap& s) { s = one_line(unhex("01 00 00 01 03 30 7C 30 00"), ""); s.set("flags", unhex("00")); }, ""},
      {"single newline", [](StreamMap& s) { s = one_line(unhex("01 01 00 01 03 30 7C 30 00"), ""); s.set("flags", unhex("00")); }, "\n"},
      {"a flag byte other than 0/1 is structured",
       [](StreamMap& s) { s.set("flags", unhex("00 00 02 07")); }, kExampleText},
      {"final-newline byte 02 counts as false",
       [](StreamMap& s) { s["meta"][1] = 0x02; }, kExampleText.substr(0, kExampleText.size() - 1)},
      {"POS-mode byte 02 means text mode",
       [](StreamMap& s) { s["meta"][3] = 0x02; s.set("pos", "0100\n"); },
       "##h\n#c\n1\t0100\t.\tA\tG\t50\tPASS\t.\tGT\t0|0\t0|1\t0|0\n1\t\trs7\tC\tT\t.\tPASS\tDP=3\tGT\t0|0\t0|0\t1|1\n"},
      {"extra data is ignored",
       [](StreamMap& s) {
         // Bytes past what the decoder reads are added to six streams and an unknown stream is
         // added; the output must not change.
         s["meta"] += "junk";
         s["flags"] += unhex("01 01");
         s["chrom"] += "\n9";
         s["pos"] += unhex("04");
         s["gt"] += unhex("05 05");
         s["verbatim"] += "\nmore";
         s.set("other", "x");
       },
       kExampleText},
      {"a pair for an index already listed overwrites it",
       [](StreamMap& s) { s["meta"][0] = 0x03;
         s.set("flags", unhex("00 00 01"));
         s.set("gt", unhex("02 01 00 00 01"));
       },
       "##h\n#c\n1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0|0\t1|1\t0|0\n"},
      {"a token length past the end takes the bytes present",
       [](StreamMap& s) { s = one_line(unhex("01 00 02 01 00 01 09 41 42"), unhex("01 01 00")); },
       "x\t1\tx\tx\tx\tx\tx\tx\tx\t\tAB"},
      {"delta POS may run negative",
       [](StreamMap& s) { s = one_line(unhex("01 00 00 01 00 00"), unhex("00"), unhex("03")); },
       "x\t-2\tx\tx\tx\tx\tx\tx\tx"},
  };
  for (const Lenient& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy because one_line cases replace the whole map.
    StreamMap s = worked_example();
    c.change(s);
    EXPECT_EQ(VCFCodec().decode(s), c.expected);
    EXPECT_EQ(VCFCodec().decode(s), c.expected);  // no state left behind
  }
}

// Builds a check that decode_chunk, with a 1 MiB ceiling (1 << 20 = 1048576 bytes), throws exactly
// this error kind.
template <typename Error>
std::function<void(const StreamMap&)> throws() {
  return [](const StreamMap& s) { EXPECT_THROW(vcf::decode_chunk(s, 1 << 20), Error); };
}

// A damage applied to the worked example and the check its result must pass; most checks come from
// throws<>.
struct Damage {
  const char* name;
  std::function<void(StreamMap&)> change;
  std::function<void(const StreamMap&)> check;
};

TEST(VcfDecoder, DamagedStreamsRaiseQelErrors) {
  // Two deltas of INT64_MAX push the running POS sum past 64 bits; that case expects QELError
  // rather than an index error.
  const std::string max_delta = encode_signed_varint(INT64_MAX);
  // Missing streams must raise KeyLookup; short, truncated or out-of-range data must raise
  // IndexLookup, often before any large allocation.
  const Damage cases[] = {
      {"missing meta", [](StreamMap& s) { s = StreamMap(); }, throws<KeyLookup>()},
      {"missing gt", [](StreamMap& s) { StreamMap t; for (auto& [n, b] : s) if (n != "gt") t.set(n, b); s = t; },
       throws<KeyLookup>()},
      {"empty meta", [](StreamMap& s) { s.set("meta", ""); }, throws<IndexLookup>()},
      {"meta without its POS-mode byte", [](StreamMap& s) { s.set("meta", unhex("04 01 03")); }, throws<IndexLookup>()},
      {"meta announcing a huge vocabulary", [](StreamMap& s) { s.set("meta", unhex("04 01 03 01 00 FF FF FF FF 0F")); },
       throws<IndexLookup>()},
      {"fewer flags than lines", [](StreamMap& s) { s.set("flags", unhex("00 00 01")); }, throws<IndexLookup>()},
      {"huge line count", [](StreamMap& s) { s["meta"][0] = '\xFF'; s["meta"].insert(1, unhex("FF FF FF 0F")); },
       throws<IndexLookup>()},
      {"too few verbatim lines", [](StreamMap& s) { s.set("verbatim", "only one"); }, throws<IndexLookup>()},
      {"too few column values", [](StreamMap& s) { s.set("info", "."); }, throws<IndexLookup>()},
      {"too few POS values", [](StreamMap& s) { s.set("pos", unhex("C8 01")); }, throws<IndexLookup>()},
      {"POS stream ends inside a varint", [](StreamMap& s) { s.set("pos", unhex("C8 01 AC")); }, throws<IndexLookup>()},
      {"POS running sum beyond 64 bits", [=](StreamMap& s) { s.set("pos", max_delta + max_delta); },
       throws<QELError>()},
      {"gt ends inside a record", [](StreamMap& s) { s.set("gt", unhex("01 01 00 01 02")); }, throws<IndexLookup>()},
      {"gt record count beyond the stream", [](StreamMap& s) { s.set("gt", unhex("FF FF FF FF 0F 00 00")); },
       throws<IndexLookup>()},
      {"vocabulary id out of range", [](StreamMap& s) { s.set("gt", unhex("01 01 02 00")); }, throws<IndexLookup>()},
      {"sample index at the sample count", [](StreamMap& s) { s.set("gt", unhex("01 03 00 00")); },
       throws<IndexLookup>()},
      {"sample index difference that would wrap 64 bits",
       [](StreamMap& s) { s.set("gt", unhex("02 01 00 FF FF FF FF FF FF FF FF FF 01 00 00")); },
       throws<IndexLookup>()},
      {"any index with no samples", [](StreamMap& s) { s = one_line(unhex("01 00 00 01 00 01 01 41"), unhex("01 00 00")); },
       throws<IndexLookup>()},
      {"sample count beyond the output ceiling",  // must fail before building anything
       [](StreamMap& s) { s = one_line(unhex("01 00 FF FF FF FF FF 07 01 03 30 7C 30 00"), unhex("00")); },
       [](const StreamMap& s) { EXPECT_THROW(VCFCodec().decode(s), QELError); }},
      {"output beyond a small ceiling",
       [](StreamMap&) {},
       [](const StreamMap& s) {
         // The ceiling is inclusive: the exact output size passes and one byte less is refused.
         EXPECT_THROW(vcf::decode_chunk(s, kExampleText.size() - 1), QELError);
         EXPECT_EQ(vcf::decode_chunk(s, kExampleText.size()), kExampleText);
       }},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    StreamMap s = worked_example();
    c.change(s);
    c.check(s);
  }
}

// Truncating or overwriting any byte of any stream must end in the decoded
// bytes or an invalid-container error, never in a crash or another kind. The
// sweep covers every byte; the shared check adds missing streams and huge
// counts through the codec object.
TEST(VcfDecoder, ByteMutationSweepNeverEscapesQelErrors) {
  // Besides plain lines, a CRLF variant line and a header after the variant lines, so both
  // verbatim positions and the carriage return are swept.
  const std::string text = "##h\n1\t10\t.\tA\tC\t.\t.\t.\tGT\t0|0\t0|1\t1|1\t0|0\n"
                           "1\t5\trs1\tG\tT\t9\tq\tDP=1\tGT\t0|0\t0|0\t0|0\t1|1\r\n#t\n";
  auto [lines, trailing] = split_text_lines(text);
  const StreamMap good = VCFCodec().encode_lines(lines, trailing).streams;
  std::size_t decoded = 0, refused = 0;
  // Tallies each outcome; faults are not counted here.
  auto attempt = [&](const StreamMap& s, const std::string& what) {
    switch (testing::expect_decoded_or_refused([&] { vcf::decode_chunk(s, 1 << 16); }, what)) {
      case testing::DamagedOutcome::decoded: ++decoded; break;
      case testing::DamagedOutcome::refused: ++refused; break;
      case testing::DamagedOutcome::fault: break;
    }
  };
  for (const auto& [name, data] : good) {
    // `at` runs to data.size() inclusive, so the uncut stream is tried too; overwrites only happen
    // at real byte positions.
    for (std::size_t at = 0; at <= data.size(); ++at) {
      StreamMap cut = good;
      cut.set(name, data.substr(0, at));
      attempt(cut, name + " cut at " + std::to_string(at));
      if (at == data.size()) continue;
      // Six values per byte, among them 0x80 and 0xFF, which set the high bit.
      for (unsigned char value : {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF}) {
        StreamMap changed = good;
        changed[name][at] = static_cast<char>(value);
        attempt(changed, name + " byte " + std::to_string(at) + " = " + std::to_string(value));
      }
    }
  }
  // The sweep must reach both outcomes, or it would not be exercising the decoder's checks.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(refused, 0u);
  testing::expect_hostile_streams_refused(vcf_test::make_vcf, good);
}

}  // namespace
}  // namespace qel
