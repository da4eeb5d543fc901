// The parquet_bridge program end to end: word positions, printed lines,
// files made and not made, and statuses.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "container/sha256.h"
#include "tests/support/arrow_tables.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_file_system.h"

namespace qel {
namespace {

using testing_support::make_table;
using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::run_qel;
using testing_support::ScratchDir;
using testing_support::slurp_file;
using testing_support::write_orc;
using testing_support::write_parquet;

// The sidecar line: its members, then "check", the SHA-256 of the members'
// line followed by the SHA-256 (hex) of the CSV its container holds.
std::string sidecar_line(const std::string& members, const std::string& csv) {
  return members.substr(0, members.size() - 1) + ", \"check\": \"" + to_hex(sha256(members + to_hex(sha256(csv)))) +
         "\"}";
}

class BridgeProgram : public ::testing::Test {
 protected:
  ScratchDir dir;
  ScratchDir tmp;  // the programs' temporary folder: empty after every run

  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    write_parquet(*make_table({{"a", arrow::int64(), "[3, 1, 2, 1, null]"},
                               {"b", arrow::utf8(), R"(["x", "y", "x", "x", "z"])"},
                               {"n\u00e4me", arrow::float64(), "[0.5, 1.5, 2.5, 3.5, 4.5]"}}),
                  dir.file("t.parquet"));
  }
  void TearDown() override {
    EXPECT_EQ(tmp.entry_count(), 0u) << "a temporary file was left behind";
    ::unsetenv("TMPDIR");
  }
  ProgramResult bridge(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(QEL_TEST_BINARY_DIR) + "/bin/parquet_bridge"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir.path());
  }
  std::string last_line(const std::string& out) {
    std::string s = out.substr(0, out.size() - 1);
    return s.substr(s.rfind('\n') + 1);
  }
};

TEST_F(BridgeProgram, UsageForTooFewWordsOrAnUnknownCommand) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"to"}, {"TO", "t.parquet"}, {"convert", "t.parquet", "t.qel"}}) {
    ProgramResult r = bridge(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.rfind("\nparquet_bridge: re-encode a Parquet/ORC file", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nCLI:\n"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(dir.entry_count(), 1u);
}

TEST_F(BridgeProgram, ToThenFromGivesTheCsvThatDecompressGives) {
  ProgramResult to = bridge({"to", "t.parquet"});
  ASSERT_EQ(to.status, 0) << to.err;
  // The pipeline's summary first, naming the table, then the result.
  EXPECT_EQ(to.out.rfind("[qcolumnar] t.parquet\n", 0), 0u) << to.out;
  const std::string result = last_line(to.out);
  EXPECT_EQ(result.rfind("t.parquet -> t.qel: 5 rows x 3 cols  parquet ", 0), 0u) << result;
  EXPECT_NE(result.find(" -> qel " + std::to_string(file_size(dir.file("t.qel"))) + "  ("), std::string::npos)
      << result;
  EXPECT_EQ(result.substr(result.size() - 2), "x)");

  EXPECT_EQ(slurp_file(dir.file("t.qel.schema.json")),
            sidecar_line(R"({"columns": [{"name": "a", "type": "int64"}, {"name": "b", "type": "string"}, )"
                         R"({"name": "n\u00e4me", "type": "double"}], "rows": 5, "text_bytes": 49, "header": false, )"
                         R"("cluster_by": null})",
                         "3,\"x\",0.5\n1,\"y\",1.5\n2,\"x\",2.5\n1,\"x\",3.5\n,\"z\",4.5\n"));

  ProgramResult from = bridge({"from", "t.qel"});
  ASSERT_EQ(from.status, 0) << from.err;
  EXPECT_EQ(from.out.rfind("[qcolumnar] decompressed -> t.qel.csv", 0), 0u) << from.out;
  EXPECT_EQ(last_line(from.out), "t.qel -> t.qel.csv (value-exact table CSV)");
  ASSERT_EQ(run_qel({"decompress", "t.qel", "y.csv"}, dir.path()).status, 0);
  EXPECT_EQ(slurp_file(dir.file("t.qel.csv")), slurp_file(dir.file("y.csv")));
  EXPECT_EQ(slurp_file(dir.file("y.csv")), "3,\"x\",0.5\n1,\"y\",1.5\n2,\"x\",2.5\n1,\"x\",3.5\n,\"z\",4.5\n");

  // A third word names the output; extra words and a cluster option are ignored.
  ProgramResult named = bridge({"from", "t.qel", "out.csv", "--cluster-by", "x", "extra"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(last_line(named.out), "t.qel -> out.csv (value-exact table CSV)");
  EXPECT_EQ(slurp_file(dir.file("out.csv")), slurp_file(dir.file("y.csv")));
}

TEST_F(BridgeProgram, ClusterOptionMayStandBeforeOrAfterTheContainer) {
  ASSERT_EQ(bridge({"to", "t.parquet", "one.qel", "--cluster-by", "b,a"}).status, 0);
  ASSERT_EQ(bridge({"to", "t.parquet", "--cluster-by", "b,a", "two.qel"}).status, 0);
  EXPECT_EQ(slurp_file(dir.file("one.qel")), slurp_file(dir.file("two.qel")));
  ASSERT_EQ(bridge({"from", "one.qel"}).status, 0);
  // By b, then a; nulls last; equal keys keep their order.
  EXPECT_EQ(slurp_file(dir.file("one.qel.csv")), "1,\"x\",3.5\n2,\"x\",2.5\n3,\"x\",0.5\n1,\"y\",1.5\n,\"z\",4.5\n");
  std::string sidecar = slurp_file(dir.file("one.qel.schema.json"));
  EXPECT_NE(sidecar.find(R"("cluster_by": ["b", "a"], "check": ")"), std::string::npos) << sidecar;

  ASSERT_EQ(bridge({"to", "t.parquet", "nulls.qel", "--cluster-by", "a"}).status, 0);
  ASSERT_EQ(bridge({"from", "nulls.qel"}).status, 0);
  EXPECT_EQ(slurp_file(dir.file("nulls.qel.csv")), "1,\"y\",1.5\n1,\"x\",3.5\n2,\"x\",2.5\n3,\"x\",0.5\n,\"z\",4.5\n");
}

TEST_F(BridgeProgram, OddPositionsOfTheClusterOption) {
  // The source is taken before the option is looked at.
  ProgramResult r = bridge({"to", "--cluster-by", "a", "t.parquet", "t.qel"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--cluster-by"), std::string::npos) << r.err;
  // Last word: no option, the word stays fourth and is ignored.
  r = bridge({"to", "t.parquet", "t.qel", "--cluster-by"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp_file(dir.file("t.qel.schema.json")).find("\"cluster_by\": null"), std::string::npos);
  // Third word: it names the container.
  r = bridge({"to", "t.parquet", "--cluster-by"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(path_exists(dir.file("--cluster-by")));
  EXPECT_TRUE(path_exists(dir.file("--cluster-by.schema.json")));
}

TEST_F(BridgeProgram, RefusalsLeaveNoFiles) {
  const std::size_t before = dir.entry_count();
  ProgramResult r = bridge({"to", "t.parquet", "x.qel", "--cluster-by", "a, b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cluster_by columns not in table: [' b']"), std::string::npos) << r.err;
  r = bridge({"to", "t.parquet", "x.qel", "--cluster-by", "x,a,x"});
  EXPECT_NE(r.err.find("cluster_by columns not in table: ['x', 'x']"), std::string::npos) << r.err;

  dir.write("junk.parquet", "not a parquet file at all");
  for (const std::string source : {"missing.parquet", "junk.parquet", "missing.orc"}) {
    r = bridge({"to", source, "x.qel"});
    EXPECT_EQ(r.status, 1) << source;
    EXPECT_EQ(r.out, "") << source;
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  }
  r = bridge({"from", "junk.parquet", "x.csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not an QEL file"), std::string::npos) << r.err;
  EXPECT_EQ(dir.entry_count(), before + 1);  // junk.parquet only
}

// A disk that fills before the sidecar is written (here: a file size limit
// that the container stays under and the sidecar of many long column names
// passes): neither is left under its name, and a container and sidecar
// already there stay as they were.
TEST_F(BridgeProgram, ASidecarThatCannotBeWrittenLeavesNoContainer) {
  std::vector<testing_support::ColumnSpec> columns;
  for (int i = 0; i < 300; ++i) columns.push_back({std::string(200, 'c') + std::to_string(i), arrow::int64(), "[7]"});
  write_parquet(*make_table(columns), dir.file("wide.parquet"));
  ProgramResult r = bridge({"to", "wide.parquet", "probe.qel"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::uint64_t container = file_size(dir.file("probe.qel"));
  const std::uint64_t sidecar = file_size(dir.file("probe.qel.schema.json"));
  ASSERT_LT(container * 2, sidecar) << "the fixture must make a sidecar larger than its container";
  const struct rlimit limit {container + (sidecar - container) / 2, container + (sidecar - container) / 2};
  auto bridge_on_a_full_disk = [&](const std::string& out) {
    return testing_support::run_captured(
        {std::string(QEL_TEST_BINARY_DIR) + "/bin/parquet_bridge", "to", "wide.parquet", out},
        [&] {
          if (::chdir(dir.path().c_str()) != 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
          ::signal(SIGXFSZ, SIG_IGN);
        },
        [] {});
  };
  r = bridge_on_a_full_disk("new.qel");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  EXPECT_FALSE(path_exists(dir.file("new.qel")));
  EXPECT_FALSE(path_exists(dir.file("new.qel.schema.json")));

  dir.write("old.qel", "the older container");
  dir.write("old.qel.schema.json", "its sidecar");
  r = bridge_on_a_full_disk("old.qel");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(slurp_file(dir.file("old.qel")), "the older container");
  EXPECT_EQ(slurp_file(dir.file("old.qel.schema.json")), "its sidecar");
}

// A disk that fills while Arrow writes the table's text (here: a file-size
// limit, then a small file system as the temporary folder) is named with
// its reason and the file it refused, in `to` and in the gateway's `tier`
// alike, and no temporary file stays.
TEST_F(BridgeProgram, AFullDiskUnderArrowsWriteSaysWhatFailedAndWhy) {
  std::string ids, names;
  for (int i = 0; i < 20000; ++i) {
    ids += (i ? ", " : "") + std::to_string(i * 7919);
    names += std::string(i ? ", " : "") + "\"name " + std::to_string(i) + "\"";
  }
  std::filesystem::create_directory(dir.file("tier"));
  write_parquet(*make_table({{"id", arrow::int64(), "[" + ids + "]"}, {"name", arrow::utf8(), "[" + names + "]"}}),
                dir.file("tier/big.parquet"));
  const std::string bin = std::string(QEL_TEST_BINARY_DIR) + "/bin/";
  const std::vector<std::vector<std::string>> writers = {{bin + "parquet_bridge", "to", "tier/big.parquet", "big.qel"},
                                                         {bin + "parquet_gateway", "tier", "tier"}};
  const struct rlimit limit {64 * 1024, 64 * 1024};
  for (const auto& argv : writers) {
    SCOPED_TRACE(argv[1]);
    const ProgramResult limited = testing_support::run_captured(
        argv,
        [&] {
          if (::chdir(dir.path().c_str()) != 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
          ::signal(SIGXFSZ, SIG_IGN);
        },
        [] {});
    EXPECT_EQ(limited.status, 1) << limited.err;
    EXPECT_NE(limited.err.find("error: OSError: [Errno 27] File too large: '"), std::string::npos) << limited.err;
    EXPECT_NE(limited.err.find("(Error writing bytes to file)\n"), std::string::npos) << limited.err;
    EXPECT_TRUE(path_exists(dir.file("tier/big.parquet")));
  }
  const testing_support::SmallFileSystem full(tmp.path(), 16 * 1024);
  for (const auto& argv : writers) {
    SCOPED_TRACE(argv[1]);
    const ProgramResult r = testing_support::run_captured(
        argv,
        [&] {
          full.mount_in_child();
          if (::chdir(dir.path().c_str()) != 0) _exit(127);
        },
        [] {});
    if (r.status == testing_support::kNoSmallFileSystem) GTEST_SKIP() << "no small file system can be mounted here";
    EXPECT_EQ(r.status, 1) << r.err;
    // The table's CSV is a working file: named for the folder it fills.
    EXPECT_NE(r.err.find("error: OSError: [Errno 28] No space left on device: '" + tmp.path() + "'"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(Error writing bytes to file)\n"), std::string::npos) << r.err;
  }
}

TEST_F(BridgeProgram, OrcIsChosenByTheExtensionInAnyCase) {
  auto table = make_table({{"k", arrow::int32(), "[1, 2]"}, {"s", arrow::utf8(), R"(["p", "q"])"}});
  write_orc(*table, dir.file("T.ORC"));
  ProgramResult r = bridge({"to", "T.ORC"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last_line(r.out).rfind("T.ORC -> T.qel: 2 rows x 2 cols  parquet ", 0), 0u) << r.out;
  // Any other name is read as Parquet.
  std::filesystem::copy_file(dir.file("T.ORC"), dir.file("t.orc.parquet"));
  EXPECT_EQ(bridge({"to", "t.orc.parquet"}).status, 1);
  std::filesystem::copy_file(dir.file("t.parquet"), dir.file("t.pq"));
  EXPECT_EQ(bridge({"to", "t.pq"}).status, 0);
  EXPECT_TRUE(path_exists(dir.file("t.qel")));

  // A FIFO is read once into a working file without a name: it is judged by
  // the name it was given all the same.
  ASSERT_EQ(::mkfifo(dir.file("f.orc").c_str(), 0600), 0);
  const std::string orc = slurp_file(dir.file("T.ORC"));
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    // Opened once the bridge reads it, or given up once the bridge ended.
    int fd = -1;
    while (fd < 0 && !ended.load()) {
      fd = ::open(dir.file("f.orc").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    for (std::size_t at = 0; at < orc.size();) {
      const ssize_t n = ::write(fd, orc.data() + at, orc.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  r = bridge({"to", "f.orc", "f.qel"});
  ended.store(true);
  writer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last_line(r.out).rfind("f.orc -> f.qel: 2 rows x 2 cols  parquet ", 0), 0u) << r.out;
}

TEST_F(BridgeProgram, ZeroRowsAndBigCounts) {
  write_parquet(*make_table({{"a", arrow::int64(), "[]"}}), dir.file("empty.parquet"));
  ProgramResult r = bridge({"to", "empty.parquet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last_line(r.out).rfind("empty.parquet -> empty.qel: 0 rows x 1 cols  parquet ", 0), 0u) << r.out;
  EXPECT_EQ(
      slurp_file(dir.file("empty.qel.schema.json")),
      sidecar_line(R"({"columns": [{"name": "a", "type": "int64"}], "rows": 0, "text_bytes": 0, "header": false, )"
                   R"("cluster_by": null})",
                   ""));

  std::string ids = "[";
  for (int i = 0; i < 1234567; ++i) ids += (i ? "," : "") + std::to_string(i % 1000);
  write_parquet(*make_table({{"id", arrow::int16(), ids + "]"}}), dir.file("big.parquet"));
  r = bridge({"to", "big.parquet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last_line(r.out).rfind("big.parquet -> big.qel: 1,234,567 rows x 1 cols  parquet ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace qel
