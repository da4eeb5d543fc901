// The vcf codec end to end: through the verified compressor, the streaming
// compressor at several chunk sizes and decompress; through the built qel
// program (compress, decompress, verify of a CR LF copy); and damaged vcf
// containers refused as invalid files with no output left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "codecs/vcf/tests/vcf_test_support.h"
#include "container/compress.h"
#include "container/constants.h"
#include "container/decompress.h"
#include "container/stream_compress.h"
#include "container/stream_table.h"
#include "tests/support/scratch_dir.h"
#include "container/verify.h"
#include "tests/support/codec_cases.h"
#include "tests/support/damaged_container.h"
#include "tests/support/run_program.h"

namespace qel {
namespace {

using testing_support::ScratchDir;
using vcf_test::unhex;

// A cohort: `variants` lines of `samples` phased genotypes, about 1 % of them
// not 0|0, with realistic fixed columns.
std::string cohort(int variants, int samples) {
  std::mt19937 rng(99);
  std::string s = "##fileformat=VCFv4.2\n##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (int i = 0; i < samples; ++i) s += "\tS" + std::to_string(i);
  s += '\n';
  const char* bases = "ACGT";
  const char* other[] = {"0|1", "1|0", "1|1"};
  long pos = 10000;
  for (int v = 0; v < variants; ++v) {
    pos += 1 + static_cast<long>(rng() % 300);
    s += "chr" + std::to_string(1 + v * 2 / variants) + "\t" + std::to_string(pos) + "\trs" +
         std::to_string(1000 + v * 7) + "\t" + bases[rng() % 4] + "\t" + bases[rng() % 4] + "\t" +
         std::to_string(30 + rng() % 60) + "\tPASS\tDP=" + std::to_string(2000 + rng() % 5000) + "\tGT";
    for (int i = 0; i < samples; ++i) s += std::string("\t") + (rng() % 100 == 0 ? other[rng() % 3] : "0|0");
    s += '\n';
  }
  return s;
}

// Shapes that must survive every path: ragged sample counts, CR LF, text-mode
// POS, POS beyond 64 bits, latin-1 bytes, blank and header-only stretches.
const std::string kAwkward =
    "##h\xe9\r\n#CHROM\tPOS\n"
    "1\t100\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|1\r\n"
    "1\t0123\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t1|1\t0|0\n"
    "1\t\t.\tA\tG\t.\tPASS\t.\tGT\t\xff|0\t0|0\n"
    "\n"
    "1\t99999999999999999999999\t.\tA\tG\t.\t.\t.\n"
    "2\t5\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\n"
    "2\t4\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0";

TEST(VcfPipeline, WholeFileAndStreamingAtSeveralChunkSizes) {
  ScratchDir dir;
  std::ostringstream out;
  for (const std::string& text : {cohort(400, 60), kAwkward, std::string(), std::string("#only\n#headers\n")}) {
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 60)));
    const std::string in = dir.write("in.vcf", text);
    CompressOptions quiet;
    quiet.quiet = true;
    compress("vcf", in, dir.file("w.qel"), quiet, out);
    decompress(dir.file("w.qel"), dir.file("w.out"), out);
    EXPECT_EQ(read_file(dir.file("w.out")), text);
    EXPECT_TRUE(verify("vcf", in, {}, out));
    for (std::int64_t chunk : {1, 2, 7, 333, 500000}) {
      StreamCompressOptions o;
      o.chunk_lines = chunk;
      compress_stream("vcf", StreamInput::from_path(in), dir.file("s.qel"), o, out);
      decompress(dir.file("s.qel"), dir.file("s.out"), out);
      EXPECT_EQ(read_file(dir.file("s.out")), text) << "chunks of " << chunk;
    }
  }
}

// The vcf container wins over the raw one on a cohort (the 2x margin over
// xz -9 is measured on the full-size cohort by bench/vcf_bench).
TEST(VcfPipeline, CohortIsStoredAsAVcfContainerSmallerThanXz) {
  const std::string text = cohort(1500, 400);
  ScratchDir dir;
  std::ostringstream out;
  CompressOptions quiet;
  quiet.quiet = true;
  compress("vcf", dir.write("c.vcf", text), dir.file("c.qel"), quiet, out);
  const std::string container = read_file(dir.file("c.qel"));
  ASSERT_GT(container.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(container[4]), *codec_id_of("vcf"));
  EXPECT_LT(container.size() * 3 / 2, raw_container(text, B_XZ, 9).size());
}

// The codec's shared tricky inputs, whole file and chunk by chunk.
TEST(VcfPipeline, SharedTrickyInputsRoundTrip) {
  auto make = [] { return CodecPtr(new VCFCodec()); };
  for (const auto& [name, text] : testing::tricky_inputs()) {
    testing::expect_file_roundtrip(make, name, text);
    for (std::size_t chunk : {1, 3, 1000}) testing::expect_lines_roundtrip(make, name, text, chunk);
  }
}

TEST(VcfPipeline, ThroughTheQelProgram) {
  using testing_support::run_qel;
  ScratchDir dir;
  const std::string text = cohort(700, 120);
  const std::string c = dir.write("c.vcf", text);

  auto r = run_qel({"compress", "vcf", c, dir.file("c.qel")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(static_cast<unsigned char>(read_file(dir.file("c.qel"))[4]), 0x05);
  r = run_qel({"decompress", dir.file("c.qel"), dir.file("c.out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("c.out")), text);

  r = run_qel({"compress", "vcf", c, dir.file("s.qel"), "--stream", "--chunk-lines", "333"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_qel({"decompress", dir.file("s.qel"), dir.file("s.out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("s.out")), text);

  std::string crlf;
  for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  r = run_qel({"verify", "vcf", dir.write("crlf.vcf", crlf)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("LOSSLESS=True"), std::string::npos) << r.out;
}

// A vcf container whose streams announce more than they hold: the program
// reports an invalid file (status 2) and writes no output.
TEST(VcfPipeline, DamagedContainersAreInvalidFilesWithNoOutput) {
  auto streams = [](std::string meta, std::string flags, std::string gt) {
    StreamMap s;
    s.set("meta", std::move(meta));
    s.set("flags", std::move(flags));
    for (const char* c : {"chrom", "pos", "id", "ref", "alt", "qual", "filter", "info", "format"})
      s.set(c, std::string(c) == "pos" ? unhex("02") : "x");
    s.set("gt", std::move(gt));
    s.set("verbatim", "");
    return s;
  };
  StreamMap no_gt = streams(unhex("01 00 02 01 01 41 00"), unhex("01"), "");
  StreamMap no_meta;
  for (const auto& [n, b] : no_gt)
    if (n != "meta") no_meta.set(n, b);
  const std::pair<const char*, StreamMap> cases[] = {
      {"sample count beyond the output ceiling", streams(unhex("01 00 FF FF FF FF FF 7F 01 01 41 00"), unhex("01"), unhex("00"))},
      {"line count beyond the flags", streams(unhex("FF FF 03 00 02 01 01 41 00"), unhex("01"), unhex("00"))},
      {"vocabulary id out of range", streams(unhex("01 00 02 01 01 41 00"), unhex("01"), unhex("01 00 00"))},
      {"sample index out of range", streams(unhex("01 00 02 01 01 41 01 01 42"), unhex("01"), unhex("01 02 00"))},
      {"gt stream cut inside a record", no_gt},
      {"missing meta", no_meta},
  };
  ScratchDir dir;
  for (const auto& [what, s] : cases) {
    SCOPED_TRACE(what);
    testing_support::expect_decompress_refuses(dir, *codec_id_of("vcf"), s);
  }
}

}  // namespace
}  // namespace qel
