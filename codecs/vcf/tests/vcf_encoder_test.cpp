// The encoder's streams byte for byte on small chunks that show each rule:
// classification, the reference token and vocabulary order, POS modes, the
// sparse genotype records, and the whole-file line limit.
#include <gtest/gtest.h>

#include <map>

#include "codecs/vcf/tests/vcf_test_support.h"
#include "common/printed_forms.h"

namespace qel {
namespace {

using vcf_test::unhex;


// The exact order the encoder's StreamMap iterates in; all thirteen streams appear even when
// empty.
const std::vector<std::string> kStreamOrder = {"meta", "flags", "chrom", "pos", "id", "ref", "alt",
                                               "qual", "filter", "info", "format", "gt", "verbatim"};

// Two header lines and two variant lines of three samples, the text that worked_example in the
// decoder test mirrors.
const std::string kExample =
    "##fileformat=VCFv4.2\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\ts3\n"
    "1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0|0\t0|1\t0|0\n"
    "1\t250\trs7\tC\tT\t.\tPASS\tDP=3\tGT\t0|0\t0|0\t1|1\n";

// `stats` lists five numbers in a fixed order, which the loop turns into a named Stats object.
struct Case {
  const char* name;
  std::string chunk;                               // lines with their newlines
  std::map<std::string, std::string> expect;       // stream -> bytes; unlisted streams are empty
  std::vector<std::int64_t> stats;                 // lines, structured, verbatim, samples, vocab
};

TEST(VcfEncoder, StreamsByteForByte) {
  // The carriage return stays in the verbatim line.
  const std::string header_crlf = "##x\r\n";
  // The cases show that an empty chunk still yields one empty verbatim line, that a line whose
  // sample count differs from the first structured line goes verbatim, and that a POS of 2^63 (one
  // past INT64_MAX) keeps the column in text. One non-canonical POS such as "0123" switches the
  // whole column to text.
  const Case cases[] = {
      {"worked example",
       kExample,
       {{"meta", unhex("04 01 03 01 03 30 7C 30 02 03 30 7C 31 03 31 7C 31")},
        {"flags", unhex("00 00 01 01")},
        {"chrom", "1\n1"},
        {"pos", unhex("C8 01 AC 02")},
        {"id", ".\nrs7"},
        {"ref", "A\nC"},
        {"alt", "G\nT"},
        {"qual", "50\n."},
        {"filter", "PASS\nPASS"},
        {"info", ".\nDP=3"},
        {"format", "GT\nGT"},
        {"gt", unhex("01 01 00 01 02 01")},
        {"verbatim", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\ts3"}},
       {4, 2, 2, 3, 2}},
      {"empty file: one empty verbatim line",
       "",
       {{"meta", unhex("01 00 00 01 03 30 7C 30 00")}, {"flags", unhex("00")}},
       {1, 0, 1, 0, 0}},
      {"single newline",
       "\n",
       {{"meta", unhex("01 01 00 01 03 30 7C 30 00")}, {"flags", unhex("00")}},
       {1, 0, 1, 0, 0}},
      {"tie goes to the token seen first",
       "1\t5\t.\tA\tC\t.\t.\t.\tGT\t0|1\t0|0\t0|0\t0|1",
       {{"meta", unhex("01 00 04 01 03 30 7C 31 01 03 30 7C 30")},
        {"flags", unhex("01")},
        {"chrom", "1"}, {"pos", unhex("0A")}, {"id", "."}, {"ref", "A"}, {"alt", "C"}, {"qual", "."},
        {"filter", "."}, {"info", "."}, {"format", "GT"},
        {"gt", unhex("02 01 00 01 00")}},
       {1, 1, 0, 4, 1}},
      {"sites-only lines and headers are verbatim",
       "#h\n1\t5\t.\tA\tC\t.\t.\t.\n1\t6\t.\tA\tC\t.\t.\t.\tGT\n",
       {{"meta", unhex("03 01 00 01 03 30 7C 30 00")},
        {"flags", unhex("00 00 00")},
        {"verbatim", "#h\n1\t5\t.\tA\tC\t.\t.\t.\n1\t6\t.\tA\tC\t.\t.\t.\tGT"}},
       {3, 0, 3, 0, 0}},
      {"a line with another sample count is verbatim and not counted",
       "1\t5\t.\tA\tC\t.\t.\t.\tGT\t1|1\n1\t6\t.\tA\tC\t.\t.\t.\tGT\t0|0\t0|0\t0|0\n",
       {{"meta", unhex("02 01 01 01 03 31 7C 31 00")},
        {"flags", unhex("01 00")},
        {"chrom", "1"}, {"pos", unhex("0A")}, {"id", "."}, {"ref", "A"}, {"alt", "C"}, {"qual", "."},
        {"filter", "."}, {"info", "."}, {"format", "GT"}, {"gt", unhex("00")},
        {"verbatim", "1\t6\t.\tA\tC\t.\t.\t.\tGT\t0|0\t0|0\t0|0"}},
       {2, 1, 1, 1, 0}},
      {"POS falling back gives a negative difference",
       "1\t100\t.\tA\tC\t.\t.\t.\tGT\t0|0\n2\t50\t.\tA\tC\t.\t.\t.\tGT\t0|0\n",
       {{"meta", unhex("02 01 01 01 03 30 7C 30 00")},
        {"flags", unhex("01 01")},
        {"chrom", "1\n2"}, {"pos", unhex("C8 01 63")}, {"id", ".\n."}, {"ref", "A\nA"}, {"alt", "C\nC"},
        {"qual", ".\n."}, {"filter", ".\n."}, {"info", ".\n."}, {"format", "GT\nGT"}, {"gt", unhex("00 00")}},
       {2, 2, 0, 1, 0}},
      {"a non-canonical POS puts the column in text mode",
       "1\t0123\t.\tA\tC\t.\t.\t.\tGT\t0|0\n1\t\t.\tA\tC\t.\t.\t.\tGT\t0|1\n",
       {{"meta", unhex("02 01 01 00 03 30 7C 30 01 03 30 7C 31")},
        {"flags", unhex("01 01")},
        {"chrom", "1\n1"}, {"pos", "0123\n"}, {"id", ".\n."}, {"ref", "A\nA"}, {"alt", "C\nC"},
        {"qual", ".\n."}, {"filter", ".\n."}, {"info", ".\n."}, {"format", "GT\nGT"},
        {"gt", unhex("00 01 00 00")}},
       {2, 2, 0, 1, 1}},
      {"a POS beyond 63 bits stays text",
       "1\t9223372036854775808\t.\tA\tC\t.\t.\t.\tGT\t0|0\n",
       {{"meta", unhex("01 01 01 00 03 30 7C 30 00")},
        {"flags", unhex("01")},
        {"chrom", "1"}, {"pos", "9223372036854775808"}, {"id", "."}, {"ref", "A"}, {"alt", "C"},
        {"qual", "."}, {"filter", "."}, {"info", "."}, {"format", "GT"}, {"gt", unhex("00")}},
       {1, 1, 0, 1, 0}},
      {"CR LF: the carriage return stays in the last field",
       header_crlf + "1\t7\t.\tA\tC\t.\t.\t.\tGT\t0|0\t0|0\t0|0\r\n",
       {{"meta", unhex("02 01 03 01 03 30 7C 30 01 04 30 7C 30 0D")},
        {"flags", unhex("00 01")},
        {"chrom", "1"}, {"pos", unhex("0E")}, {"id", "."}, {"ref", "A"}, {"alt", "C"},
        {"qual", "."}, {"filter", "."}, {"info", "."}, {"format", "GT"}, {"gt", unhex("01 02 00")},
        {"verbatim", "##x\r"}},
       {2, 1, 1, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Splitting returns the lines and whether the chunk ended in a newline.
    auto [lines, trailing] = split_text_lines(c.chunk);
    LinesResult got = VCFCodec().encode_lines(lines, trailing);
    std::vector<std::string> names;
    // Every stream the encoder writes is compared, with unlisted ones expected empty; hex gives
    // readable diffs of binary streams.
    for (const auto& [name, data] : got.streams) {
      names.push_back(name);
      auto it = c.expect.find(name);
      EXPECT_EQ(to_hex(data), to_hex(it == c.expect.end() ? "" : it->second)) << "stream " << name;
    }
    // Comparing the name lists catches a missing, extra or reordered stream that the per-stream
    // loop alone would miss.
    EXPECT_EQ(names, kStreamOrder);
    Stats want = Stats::object();
    const char* keys[] = {"lines", "structured", "verbatim", "samples", "vocab"};
    // The expected object gets its keys in the same order as the encoder's, since the dumps are
    // compared as text.
    for (int k = 0; k < 5; ++k) want[keys[k]] = c.stats[k];
    EXPECT_EQ(got.stats.dump(), want.dump());
  }
}

// With six samples, 0|0 appears three times and serves as the reference token. 1|1 (twice) is
// listed ahead of 0|1 (once), and sample 0, which differs, must still be written.
TEST(VcfEncoder, FirstListedSampleAtIndexZeroAndVocabularyByCount) {
  // Samples 0 and 3 differ; the vocabulary orders 1|1 (two) before 0|1 (one).
  LinesResult got = VCFCodec().encode_lines({"1\t1\t.\tA\tC\t.\t.\t.\tGT\t1|1\t0|0\t0|0\t0|1\t0|0\t1|1"}, false);
  EXPECT_EQ(to_hex(got.streams.get_or_empty("gt")), "03000003010200");
  EXPECT_EQ(to_hex(got.streams.get_or_empty("meta")),
            to_hex(unhex("01 00 06 01 03 30 7C 30 02 03 31 7C 31 03 30 7C 31")));
}

// The same codec encodes the example, then an unrelated line, then the example again; equal
// entries show that no vocabulary or sample count is carried over.
TEST(VcfEncoder, EncodeLinesKeepsNoStateBetweenChunks) {
  VCFCodec codec;
  auto [lines, trailing] = split_text_lines(kExample);
  LinesResult first = codec.encode_lines(lines, trailing);
  codec.encode_lines({"2\t9\t.\tG\tT\t.\t.\t.\tGT\t1|1\t1|1"}, false);
  LinesResult again = codec.encode_lines(lines, trailing);
  EXPECT_EQ(first.streams.entries(), again.streams.entries());
}

// A positive limit keeps that many lines, 9 keeps all three, and a negative one counts back from
// the end (-1 keeps two). At zero lines, or -7, the original is "\n" and the count is zero. Every
// result must decode back to its original.
TEST(VcfEncoder, WholeFileLineLimit) {
  const std::string text = "#a\n#b\n#c\n";
  TempFile file(".vcf");
  {
    FileWriter w = file.writer();
    w.write(text);
    w.close();
  }
  struct LimitCase { std::optional<std::int64_t> max_lines; std::string original; std::int64_t lines; };
  const LimitCase cases[] = {
      {std::nullopt, text, 3}, {0, "\n", 0}, {2, "#a\n#b\n", 2}, {9, text, 3}, {-1, "#a\n#b\n", 2}, {-7, "\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_lines ? std::to_string(*c.max_lines) : "none");
    EncodeResult got = VCFCodec().encode(file.path(), c.max_lines);
    EXPECT_EQ(got.original, c.original);
    EXPECT_EQ(got.stats["lines"], c.lines);
    EXPECT_EQ(VCFCodec().decode(got.streams), c.original);
  }
  // A cut file without a final newline keeps none after its last kept line.
  TempFile open_end(".vcf");
  {
    FileWriter w = open_end.writer();
    w.write("#a\n#b");
    w.close();
  }
  // The last kept line gets no newline because the file had none at its end.
  EXPECT_EQ(VCFCodec().encode(open_end.path(), 1).original, "#a");
}

TEST(VcfEncoder, MissingFileIsAnOsError) {
  // A missing input path must fail as an OSError from encode.
  EXPECT_THROW(VCFCodec().encode("/nonexistent/dir/x.vcf"), OSError);
}

}  // namespace
}  // namespace qel
