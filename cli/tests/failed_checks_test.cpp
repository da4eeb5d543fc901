// A check that cannot be made is no verdict on what it checks. A sound
// container whose reconstruction a full or size-limited disk refuses, or
// whose decoding the memory left cannot hold, ends the run with status 1 and
// the reason (`error: OSError: [Errno 28] …`, `error: MemoryError: …`),
// never as "INTEGRITY FAIL", "not a valid QEL file" (status 2), a schema
// "read failed" line of a report that ends well, a "FAILED" layer of an
// attestation, a "damaged container" refused by a page, or an LZMAError (the
// kind of bad xz data) for memory the coder could not have.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_file_system.h"

namespace qel::testing_support {
namespace {

std::string bin(const std::string& name) { return std::string(QEL_TEST_BINARY_DIR) + "/bin/" + name; }

std::string last_line(const std::string& text) {
  const std::size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
  const std::size_t start = text.rfind('\n', end ? end - 1 : 0);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// Sound inputs for every check: a log container (its streams coded by xz
// at preset 9, a 64 MiB dictionary to decode), the same coded by zstd, a
// queryable table, a bundle of the table and the log, and a table folder
// written by qel_live. Each decodes to far more than the 16 KiB the limited
// disk below takes.
class FailedChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string log, csv = "id,name,score\n", rows;
    for (int i = 0; i < 20000; ++i) {
      log += "Dec 10 06:55:" + std::to_string(10 + i % 50) + " host sshd[" + std::to_string(100 + i % 9) +
             "]: Failed password for root from 10.0.0." + std::to_string(i % 250) + " port " +
             std::to_string(40000 + i) + " ssh2\n";
      csv += std::to_string(i) + ",n" + std::to_string(i % 97) + "," + std::to_string(i * 7 % 1000) + "\n";
    }
    for (int i = 0; i < 3000; ++i) rows += std::to_string(i) + ",row " + std::to_string(i) + " of the table\n";
    dir.write("t.log", log);
    dir.write("t.csv", csv);
    for (const std::vector<std::string>& made :
         {std::vector<std::string>{bin("qel"), "compress", "log", dir.file("t.log"), dir.file("t.qel")},
          {bin("qel"), "compress", "log", dir.file("t.log"), dir.file("tz.qel"), "--backend", "zstd", "--preset", "19"},
          {bin("qel"), "compress", "qcolumnar", dir.file("t.csv"), dir.file("q.qel"), "--keep-queryable"},
          {bin("qel_bundle"), "create", dir.file("b.qelb"), dir.file("t.csv"), dir.file("t.log")}}) {
      const ProgramResult r = run_program(made);
      ASSERT_EQ(r.status, 0) << made[2] << ": " << r.err;
    }
    const ProgramResult live = run_program({bin("qel_live"), dir.file("table"), "--batch-lines", "1000"}, "", rows);
    ASSERT_EQ(live.status, 0) << live.err;
    std::filesystem::create_directory(dir.file("tmp"));
  }

  // The checks that decode into a temporary file.
  std::vector<std::vector<std::string>> checks_with_a_temporary_copy() const {
    return {{bin("qel"), "integrity", dir.file("t.qel")}, {bin("qel_attest"), dir.file("table"), "--deep"}};
  }

  // Whether the run printed a verdict on what it checked.
  static bool gives_a_verdict(const ProgramResult& r) {
    const std::string all = r.out + r.err;
    for (const char* verdict :
         {"INTEGRITY", "not a valid QEL file", "schema read failed", "FAILED", "corrupt", "damaged", "LZMAError"})
      if (all.find(verdict) != std::string::npos) return true;
    return false;
  }

  ScratchDir dir;
};

TEST_F(FailedChecks, ACopyAFullDiskRefusesIsNoVerdict) {
  const ScopedEnvironment in_tmp({{"TMPDIR", dir.file("tmp")}});
  const SmallFileSystem full(dir.file("tmp"), 16 * 1024);
  for (const auto& argv : checks_with_a_temporary_copy()) {
    SCOPED_TRACE(argv[1]);
    const ProgramResult r = run_captured(argv, [&] { full.mount_in_child(); }, [] {});
    if (r.status == kNoSmallFileSystem) GTEST_SKIP() << "no small file system can be mounted here";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(gives_a_verdict(r)) << r.out << r.err;
    EXPECT_EQ(last_line(r.err).rfind("error: OSError: [Errno 28] No space left on device: '", 0), 0u) << r.err;
  }
}

// The same with no mount: the temporary copy meets a file-size limit (a
// write past it fails with EFBIG, SIGXFSZ ignored, as a full disk refuses
// one), and is removed.
TEST_F(FailedChecks, ACopyASizeLimitRefusesIsNoVerdict) {
  const ScopedEnvironment in_tmp({{"TMPDIR", dir.file("tmp")}});
  for (const auto& argv : checks_with_a_temporary_copy()) {
    SCOPED_TRACE(argv[1]);
    const ProgramResult r = run_captured(
        argv,
        [] {
          const struct rlimit limit {16384, 16384};
          ::setrlimit(RLIMIT_FSIZE, &limit);
          ::signal(SIGXFSZ, SIG_IGN);
        },
        [] {});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(gives_a_verdict(r)) << r.out << r.err;
    EXPECT_EQ(last_line(r.err).rfind("error: OSError: [Errno 27] File too large: '", 0), 0u) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp"))) << "a temporary copy was left behind";
  }
}

// Every check and every reading of a sound input under address-space
// limits from far too little to plenty: each ends well, or fails for want
// of memory with status 1, never with a verdict on the input. The lowest
// limits cannot hold the xz decoder's dictionary, the highest hold
// everything, the xz encoder of the outputs made at preset 9 included.
TEST_F(FailedChecks, MemoryThatRunsOutIsNoVerdict) {
  const ScopedEnvironment one_thread({{"QEL_THREADS", "1"}, {"TMPDIR", dir.file("tmp")}});
  const std::string rows = "SELECT id WHERE score BETWEEN 10 AND 20";
  const std::vector<std::vector<std::string>> checks = {
      {bin("qel"), "decompress", dir.file("t.qel"), dir.file("out.log")},
      {bin("qel"), "decompress", dir.file("tz.qel"), dir.file("outz.log")},
      {bin("qel"), "decompress", dir.file("b.qelb"), dir.file("unbundled")},
      {bin("qel"), "integrity", dir.file("t.qel")},
      {bin("qel"), "info", dir.file("q.qel")},
      {bin("qel"), "query", dir.file("q.qel"), "--where", "score:10:20", "--limit", "1"},
      {bin("qel"), "query", dir.file("q.qel"), "--where", "score:10:20", "--extract", dir.file("e.qel")},
      {bin("qel"), "sql", dir.file("q.qel"), rows},
      {bin("qel"), "sql", dir.file("q.qel"), rows, "--extract", dir.file("s.qel")},
      {bin("qel"), "page", dir.file("q.qel"), dir.file("q.html")},
      {bin("qel"), "page", dir.file("b.qelb"), dir.file("b.html")},
      {bin("qel"), "page", dir.file("t.csv"), dir.file("t.html")},
      {bin("qel_bundle"), "list", dir.file("b.qelb")},
      {bin("qel_bundle"), "verify", dir.file("b.qelb")},
      {bin("qel_attest"), dir.file("table"), "--deep"},
  };
  for (const auto& argv : checks) {
    SCOPED_TRACE(argv[1] + " " + argv[2]);
    bool ended_well = false, ran_out = false;
    for (const std::uint64_t mib :
         {10, 11, 12, 13, 14, 16, 20, 24, 32, 40, 48, 56, 64, 72, 80, 96, 128, 192, 256, 512, 768, 1024}) {
      const ProgramResult r = run_program(argv, "", "", mib << 20);
      SCOPED_TRACE(std::to_string(mib) + " MiB");
      // Too little for the loader to map the program: it never started.
      if (r.status == 127 && r.out.empty() && r.err.find("error while loading shared libraries") != std::string::npos)
        continue;
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << ": " << r.out << r.err;
      EXPECT_FALSE(gives_a_verdict(r)) << r.out << r.err;
      (r.status == 0 ? ended_well : ran_out) = true;
    }
    EXPECT_TRUE(ended_well) << "no limit was enough";
    EXPECT_TRUE(ran_out) << "no limit was too little";
  }
}

}  // namespace
}  // namespace qel::testing_support
