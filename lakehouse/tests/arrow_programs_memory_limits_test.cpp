// Every program that loads Arrow, run under address-space limits from too
// little to start to plenty, ends with its status and its line: 0, or 1 with
// one "error: …" line, never by a signal. Arrow's library sets up the
// allocators it bundles as it is loaded; where the limit leaves that set-up
// no room, their teardown at exit must not be what ends the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/arrow_tables.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {
namespace {

namespace fs = std::filesystem;

std::string bin(const std::string& name) { return std::string(QEL_TEST_BINARY_DIR) + "/bin/" + name; }

// The lines of the program's own on standard error. jemalloc, bundled in
// Arrow's library, says so itself when the limit denies its background
// thread as the library is loaded, before the program runs: that line is
// the library's, not a second one of the program's.
std::vector<std::string> own_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream text(err);
  for (std::string line; std::getline(text, line);)
    if (!line.empty() && line.rfind("<jemalloc>: ", 0) != 0) lines.push_back(line);
  return lines;
}

TEST(ArrowProgramsUnderMemoryLimits, EndWithTheirStatusAndLineNeverBySignal) {
  // One coding thread: the xz coder at preset 9 then fits in the highest limits.
  const ScopedEnvironment one_thread(std::vector<EnvironmentSetting>{{"QEL_THREADS", "1"}});
  ScratchDir dir;
  const auto table =
      make_table({{"id", arrow::int64(), "[1, 2, 3]"}, {"city", arrow::utf8(), R"(["Oslo", "Lyon", "Oslo"])"}});
  write_parquet(*table, dir.file("t.parquet"));
  const ProgramResult made = run_program({bin("parquet_bridge"), "to", dir.file("t.parquet"), dir.file("t.qel")});
  ASSERT_EQ(made.status, 0) << made.out;
  fs::create_directories(dir.file("delta/_delta_log"));
  write_parquet(*table, dir.file("delta/part-0.parquet"));
  std::ofstream(dir.file("delta/_delta_log/00000000000000000000.json"))
      << R"({"add": {"path": "part-0.parquet", "size": 1}})"
      << "\n";
  // Tiering removes the Parquet file it tiered: each run gets it afresh.
  const auto fresh_cold_folder = [&] {
    fs::remove_all(dir.file("cold"));
    fs::create_directories(dir.file("cold"));
    fs::copy_file(dir.file("t.parquet"), dir.file("cold/a.parquet"));
  };

  const struct {
    std::vector<std::string> argv;
    std::function<void()> before;
  } programs[] = {
      {{bin("qel"), "arrow", dir.file("t.qel"), dir.file("t.arrow"), "--format", "ipc"}, {}},
      {{bin("qel_duckdb"), dir.file("t.qel"), "SELECT count(*) FROM t"}, {}},
      {{bin("parquet_bridge"), "to", dir.file("t.parquet"), dir.file("again.qel")}, {}},
      {{bin("parquet_bridge"), "from", dir.file("t.qel"), dir.file("t.csv")}, {}},
      {{bin("parquet_gateway"), "tier", dir.file("cold")}, fresh_cold_folder},
      {{bin("delta_qel"), "tier", "--dry-run", dir.file("delta")}, {}},
      {{bin("delta_qel"), "list", dir.file("delta")}, {}},
  };
  // Fine steps: the room in which the libraries load but their allocators'
  // set-up fails is a few MiB wide, somewhere above what loading takes.
  std::vector<std::uint64_t> limits_mib;
  for (std::uint64_t mib = 16; mib <= 256; mib += 2) limits_mib.push_back(mib);
  for (const std::uint64_t mib : {320, 384, 512, 768, 1024, 1536}) limits_mib.push_back(mib);

  for (const auto& program : programs) {
    const std::string name = fs::path(program.argv[0]).filename().string() + " " + program.argv[1];
    SCOPED_TRACE(name);
    bool ended_well = false, too_little = false, crashed = false;
    for (const std::uint64_t mib : limits_mib) {
      if (program.before) program.before();
      const ProgramResult r = run_program(program.argv, dir.path(), "", mib << 20);
      SCOPED_TRACE(std::to_string(mib) + " MiB");
      // Too little for the loader to map the program: it never started.
      if (r.status == 127 && r.out.empty() && r.err.find("error while loading shared libraries") != std::string::npos) {
        too_little = true;
        continue;
      }
      // One failure says it for a program; the next program is tried.
      if (r.status != 0 && r.status != 1) {
        ADD_FAILURE() << "ended with " << r.status << ": " << r.out << r.err;
        crashed = true;
        break;
      }
      const std::vector<std::string> lines = own_lines(r.err);
      if (r.status == 1) {
        too_little = true;
        EXPECT_EQ(lines.size(), 1u) << r.err;
        EXPECT_TRUE(!lines.empty() && lines[0].rfind("error: ", 0) == 0) << r.err;
      } else {
        ended_well = true;
        for (const std::string& line : lines) EXPECT_EQ(line.find("error"), std::string::npos) << r.err;
      }
    }
    if (crashed) continue;
    EXPECT_TRUE(ended_well) << "no limit was enough";
    EXPECT_TRUE(too_little) << "no limit was too little";
  }
}

}  // namespace
}  // namespace qel::testing_support
