// End-to-end round trips through the registry's real codecs: whole-file
// compress, streaming compress, verify and decompress give back every byte.
#include <gtest/gtest.h>

#include <sstream>

#include "common/file_io.h"
#include "container/compress.h"
#include "container/decompress.h"
#include "container/stream_compress.h"
#include "container/verify.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ScratchDir;

struct Sample {
  const char* domain;
  std::string text;
};

std::vector<Sample> samples() {
  std::string ndjson, log, vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
  for (int i = 0; i < 300; ++i) {
    ndjson += "{\"id\":" + std::to_string(i) + ",\"name\":\"user" + std::to_string(i % 7) + "\",\"ok\":" +
              (i % 3 ? "true" : "false") + "}\n";
    log += "2024-01-01 12:00:" + std::to_string(10 + i % 50) + " host sshd[" + std::to_string(100 + i) +
           "]: session opened for user u" + std::to_string(i % 5) + "\n";
    vcf += "chr1\t" + std::to_string(1000 + i * 10) + "\t.\tA\tG\t50\tPASS\tDP=" + std::to_string(i) + "\tGT\t0/1\n";
  }
  return {{"json", ndjson}, {"json", ndjson + "{\"last\": no newline"}, {"jsondoc", "{\n  \"a\": [1, 2.50, \"x\"]\n}"},
          {"vcf", vcf},     {"log", log},                             {"json", ""}};
}

TEST(PipelineRoundTrip, WholeFileAndStreaming) {
  for (const auto& s : samples()) {
    ScratchDir dir;
    std::string in = dir.write("in", s.text);
    std::ostringstream out;
    CompressOptions quiet;
    quiet.quiet = true;
    compress(s.domain, in, dir.file("w.qel"), quiet, out);
    decompress(dir.file("w.qel"), dir.file("w.out"), out);
    EXPECT_EQ(read_file(dir.file("w.out")), s.text) << s.domain;
    EXPECT_TRUE(verify(s.domain, in, {}, out)) << s.domain;
    if (!STREAMABLE.count(s.domain)) continue;
    StreamCompressOptions o;
    o.chunk_lines = 64;
    compress_stream(s.domain, StreamInput::from_path(in), dir.file("s.qel"), o, out);
    decompress(dir.file("s.qel"), dir.file("s.out"), out);
    EXPECT_EQ(read_file(dir.file("s.out")), s.text) << s.domain << " streaming";
  }
}

}  // namespace
}  // namespace qel
