// Every program that writes an output checks it before any work: an output
// whose folder is missing or is a file, or that is itself a folder, is
// refused at once (status 1, the path named as the user gave it, nothing
// written) instead of after a whole encode. Folders a run makes with their
// parents (a migration's tree, a bundle's extraction) may be missing, but not
// lie under a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/loopback_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {
namespace {

namespace fs = std::filesystem;

ProgramResult run_tool(const std::string& program, std::vector<std::string> args, const std::string& out,
                       const std::string& cwd) {
  for (auto& a : args)
    if (a == "OUT") a = out;
  args.insert(args.begin(), std::string(QEL_TEST_BINARY_DIR) + "/bin/" + program);
  return run_program(args, cwd);
}

// Every entry under `root` with its size, to see that a refused run wrote
// nothing.
std::vector<std::string> snapshot(const std::string& root) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root))
    entries.push_back(e.path().string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "/"));
  std::sort(entries.begin(), entries.end());
  return entries;
}

struct Workspace {
  ScratchDir dir;
  Workspace() {
    dir.write("a.csv", "id,name,score\n1,ann,3.5\n2,bob,4.0\n3,cy,2.25\n");
    dir.write("col.txt", "1\n2\n3\n5\n8\n");
    dir.write("file.txt", "not a folder\n");
    fs::create_directories(dir.file("src"));
    dir.write("src/a.csv", "id,v\n1,2\n");
    fs::create_directories(dir.file("taken"));
    for (const std::vector<std::string>& setup : {
             std::vector<std::string>{"qel", "compress", "qcolumnar", "a.csv", "q.qel", "--keep-queryable"},
             {"qel_optimize", "compress", "col.txt", "c.qelo"},
             {"qel_bundle", "create", "b.qelb", "a.csv"},
         }) {
      const ProgramResult r = run_tool(setup[0], {setup.begin() + 1, setup.end()}, "", dir.path());
      EXPECT_EQ(r.status, 0) << setup[0] << ": " << r.err;
    }
  }
};

struct Writer {
  const char* program;
  std::vector<std::string> args;  // "OUT" stands for the output
};

TEST(OutputPaths, AnOutputThatCouldNeverBeWrittenIsRefusedBeforeAnyWork) {
  Workspace w;
  const testing_support::ClosedLoopbackPort nobody;  // the fetch must not even ask
  const Writer writers[] = {
      {"qel", {"compress", "auto", "a.csv", "OUT"}},
      {"qel", {"compress", "columnar", "a.csv", "OUT", "--stream"}},
      {"qel", {"decompress", "q.qel", "OUT"}},
      {"qel", {"query", "q.qel", "--extract", "OUT"}},
      {"qel", {"sql", "q.qel", "SELECT id", "--extract", "OUT"}},
      {"qel", {"arrow", "q.qel", "OUT"}},
      {"qel", {"page", "a.csv", "OUT"}},
      {"qel", {"bundle", "OUT", "a.csv"}},
      {"qel", {"fetch", nobody.url("/never-asked"), "OUT"}},
      {"qel", {"optimize", "compress", "col.txt", "OUT"}},
      {"qel_optimize", {"decompress", "c.qelo", "OUT"}},
      {"qel_bundle", {"create", "OUT", "a.csv"}},
      {"qel_migrate", {"src", "mirror", "--manifest", "OUT"}},
      {"parquet_bridge", {"to", "absent.parquet", "OUT"}},
      {"parquet_bridge", {"from", "q.qel", "OUT"}},
      {"qel_attest", {"absent-table", "--report", "OUT"}},
      {"qel_doctor", {"scan", "src", "--report", "OUT"}},
  };
  const struct {
    std::string output;
    std::string message;
  } outputs[] = {
      {"nodir/out", "[Errno 2] No such file or directory: 'nodir/out'"},
      {"file.txt/out", "[Errno 20] Not a directory: 'file.txt/out'"},
      {"taken", "[Errno 21] Is a directory: 'taken'"},
  };
  const std::vector<std::string> before = snapshot(w.dir.path());
  for (const Writer& writer : writers) {
    for (const auto& o : outputs) {
      const std::string what = std::string(writer.program) + " " + writer.args[0] + " -> " + o.output;
      const ProgramResult r = run_tool(writer.program, writer.args, o.output, w.dir.path());
      EXPECT_EQ(r.status, 1) << what;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(r.err, "error: OSError: " + o.message + "\n") << what;
      EXPECT_EQ(snapshot(w.dir.path()), before) << what;
    }
  }
}

// A folder a run makes with its parents may be missing, but one that would
// lie under a file is refused before any work.
TEST(OutputPaths, AFolderARunMakesMayBeMissingButNotUnderAFile) {
  Workspace w;
  const Writer makers[] = {
      {"qel_migrate", {"src", "OUT"}},
      {"qel", {"decompress", "b.qelb", "OUT"}},
      {"qel_bundle", {"extract", "b.qelb", "-C", "OUT"}},
  };
  int n = 0;
  for (const Writer& maker : makers) {
    const std::string what = std::string(maker.program) + " " + maker.args[0];
    const std::string fresh = "new" + std::to_string(n++) + "/deeper";
    const ProgramResult made = run_tool(maker.program, maker.args, fresh, w.dir.path());
    EXPECT_EQ(made.status, 0) << what << ": " << made.err;
    EXPECT_TRUE(fs::is_directory(w.dir.file(fresh))) << what;

    const std::vector<std::string> before = snapshot(w.dir.path());
    const ProgramResult refused = run_tool(maker.program, maker.args, "file.txt/out", w.dir.path());
    EXPECT_EQ(refused.status, 1) << what;
    EXPECT_EQ(refused.out, "") << what;
    EXPECT_EQ(refused.err, "error: OSError: [Errno 20] Not a directory: 'file.txt/out'\n") << what;
    EXPECT_EQ(snapshot(w.dir.path()), before) << what;
  }
}

}  // namespace
}  // namespace qel::testing_support
