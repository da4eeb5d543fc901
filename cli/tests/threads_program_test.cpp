// The qel program with QEL_THREADS=1 and QEL_THREADS=8: the same containers,
// the same printed lines (the elapsed time masked), the same refusals, for
// the automatic choice (whose raw alternative is coded while it chooses),
// a named codec and decompress.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/varying_figures.h"

namespace qel {
namespace {

using testing_support::ProgramResult;
using testing_support::run_qel;
using testing_support::ScratchDir;

struct ProgramRun {
  ProgramResult result;
  std::string output;
};

ProgramRun run_with_threads(const char* threads, const std::vector<std::string>& args, const std::string& output) {
  ::setenv("QEL_THREADS", threads, 1);
  remove_quietly(output);
  ProgramRun r{run_qel(args), path_exists(output) ? read_file(output) : "<none>"};
  ::unsetenv("QEL_THREADS");
  // The elapsed-time figures differ from run to run, so they are masked before the printed lines
  // are compared.
  r.result.out = testing_support::without_varying_figures(r.result.out);
  return r;
}

// Runs the same command with 1 and 8 threads and requires the same status, stdout, stderr and
// output bytes. The output is compared with EXPECT_TRUE so that a mismatch does not print large
// binary files.
void expect_alike(const std::vector<std::string>& args, const std::string& output, const std::string& what) {
  const ProgramRun one = run_with_threads("1", args, output);
  const ProgramRun eight = run_with_threads("8", args, output);
  EXPECT_EQ(one.result.status, eight.result.status) << what;
  EXPECT_EQ(one.result.out, eight.result.out) << what;
  EXPECT_EQ(one.result.err, eight.result.err) << what;
  EXPECT_TRUE(one.output == eight.output) << what << ": outputs differ";
}

// Every generated line ends with LF, so each input ends with a newline.
std::string lines(int n, const std::function<std::string(int)>& line) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line(i) + "\n";
  return s;
}

TEST(ThreadsProgram, SameBytesAndLinesWhateverTheThreads) {
  ScratchDir dir;
  // Each generator repeats values by modulo, giving the codecs repetition to model. The inputs are
  // NDJSON, CSV, syslog-style lines and VCF.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"a.ndjson", lines(2000, [](int i) {
         return "{\"id\":" + std::to_string(i) + ",\"user\":\"u" + std::to_string(i % 37) + "\",\"n\":" +
                std::to_string(i * 7919 % 1000) + "}";
       })},
      {"b.csv", "id,city,v\n" + lines(3000, [](int i) {
                  return std::to_string(i) + "," + (i % 3 ? "Oslo" : "Lima") + "," + std::to_string(i * 31 % 977);
                })},
      {"c.log", lines(2000, [](int i) {
         return "Dec 10 06:55:" + std::to_string(10 + i % 50) + " host sshd[" + std::to_string(100 + i % 9) +
                "]: Failed password for root from 10.0.0." + std::to_string(i % 250) + " port " +
                std::to_string(40000 + i) + " ssh2";
       })},
      {"d.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + lines(2000, [](int i) {
                  return "1\t" + std::to_string(100 + i * 9) + "\t.\tA\tT\t50\tPASS\tDP=" + std::to_string(i % 40);
                })},
  };
  for (const auto& [name, bytes] : inputs) {
    const std::string input = dir.write(name, bytes);
    const std::string container = dir.file(name + ".qel");
    expect_alike({"compress", "auto", input, container}, container, name + " auto");
    expect_alike({"compress", "auto", input, container, "--backend", "zstd"}, container, name + " auto zstd");
    expect_alike({"compress", "json", input, container, "--preset", "6"}, container, name + " json");
    // The automatic choice's container decodes alike too.
    run_with_threads("8", {"compress", "auto", input, container}, container);
    const std::string back = dir.file(name + ".out");
    expect_alike({"decompress", container, back}, back, name + " decompress");
    // A refused preset (xz has none above 9, and the parse says so) ends
    // both runs alike, with nothing written.
    expect_alike({"compress", "auto", input, container, "--preset", "10"}, container, name + " preset 10");
    const ProgramRun refused = run_with_threads("8", {"compress", "auto", input, container, "--preset", "10"}, container);
    EXPECT_NE(refused.result.status, 0) << name;
    EXPECT_EQ(refused.output, "<none>") << name;
  }
}

}  // namespace
}  // namespace qel
