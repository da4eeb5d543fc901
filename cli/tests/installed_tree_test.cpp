// The installed tree: `cmake --install` into a temporary prefix, the prefix
// then moved elsewhere, and the moved programs still finding every library
// and module of their own (never the build's), the outside libraries that are
// not system packages (Arrow, DuckDB) included, with the checkout out of reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

#include "tests/support/installed_copy.h"
#include "tests/support/library_hiding.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {
namespace {

namespace fs = std::filesystem;

std::set<std::string> shared_libraries_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".so") names.insert(e.path().filename());
  return names;
}

// The build's own libraries and modules: its lib/ less the links to the
// outside libraries (Arrow, DuckDB) that stand beside them.
std::set<std::string> own_libraries_of_build() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(QEL_TEST_BINARY_DIR) / "lib"))
    if (e.path().extension() == ".so" && !e.is_symlink()) names.insert(e.path().filename());
  return names;
}

// The programs of an installation: bin/ and bin/mcp_server/.
std::vector<fs::path> programs_in(const fs::path& root) {
  std::vector<fs::path> programs;
  for (const char* folder : {"bin", "bin/mcp_server"})
    for (const auto& e : fs::directory_iterator(root / folder))
      if (e.is_regular_file()) programs.push_back(e.path());
  std::sort(programs.begin(), programs.end());
  return programs;
}

std::string run_path_of(const fs::path& file) {
  ProgramResult dynamic = run_program({"/usr/bin/env", "readelf", "-d", file.string()});
  const std::size_t at = dynamic.out.find("Library runpath: [");
  if (at == std::string::npos) return "";
  const std::size_t from = at + std::string("Library runpath: [").size();
  return dynamic.out.substr(from, dynamic.out.find(']', from) - from);
}

// Every file of lib/ is loaded by some program or module of the tree (no
// stray copies), every program and library finds all it needs inside the
// tree or among the system's packages, no file's run path names a folder
// outside the tree, and every program starts with the checkout and its
// .deps/ hidden, loading nothing from outside the tree but system libraries.
TEST(InstalledTree, EveryProgramStartsWithTheCheckoutOutOfReach) {
  InstalledCopy installation;
  ASSERT_EQ(installation.error(), "");
  const fs::path& root = installation.root();
  const std::vector<fs::path> programs = programs_in(root);
  ASSERT_GE(programs.size(), 18u);

  std::set<std::string> needed_from_lib;
  std::vector<fs::path> files = programs;
  for (const auto& e : fs::directory_iterator(root / "lib")) files.push_back(e.path());
  for (const auto& file : files) {
    const std::string run_path = run_path_of(file);
    EXPECT_TRUE(run_path.empty() || run_path == "$ORIGIN/../lib" || run_path == "$ORIGIN/../../lib" ||
                run_path == "$ORIGIN")
        << file << ": " << run_path;
    ProgramResult needed = run_program({"/usr/bin/env", "ldd", file.string()});
    ASSERT_EQ(needed.status, 0) << file << needed.err;
    EXPECT_EQ(needed.out.find("not found"), std::string::npos) << file << "\n" << needed.out;
    std::istringstream lines(needed.out);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t arrow = line.find(" => ");
      if (arrow == std::string::npos) continue;
      const std::string path = line.substr(arrow + 4, line.find(" (") - arrow - 4);
      EXPECT_EQ(path.find(QEL_TEST_SOURCE_DIR), std::string::npos) << file << " needs " << path;
      if (fs::path(path).parent_path().filename() == "lib" && path.starts_with(root.string()))
        needed_from_lib.insert(fs::path(path).filename());
    }
  }
  // Modules loaded by name are needed by no one: they are the build's own.
  const std::set<std::string> built = own_libraries_of_build();
  for (const auto& e : fs::directory_iterator(root / "lib")) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(built.count(name) || needed_from_lib.count(name)) << "nothing loads lib/" << name;
  }
  for (const char* outside : {"libduckdb.so", "libparquet.so", "libarrow.so"})
    EXPECT_TRUE(std::any_of(needed_from_lib.begin(), needed_from_lib.end(),
                            [&](const std::string& n) { return n.starts_with(outside); }))
        << outside;

  // The licences of the outside libraries travel with them.
  std::set<std::string> licences;
  for (const auto& e : fs::recursive_directory_iterator(root / "share" / "licenses"))
    if (e.is_regular_file() && fs::file_size(e.path()) > 100)
      licences.insert(e.path().parent_path().filename().string().substr(0, 6) + "/" + e.path().filename().string());
  // Folders named after the package and its version: arrow-26.0.1, duckdb-1.4.4.
  EXPECT_EQ(licences, (std::set<std::string>{"arrow-/LICENSE.txt", "arrow-/NOTICE.txt", "duckdb/LICENSE"}));

  ScratchDir work;
  for (const auto& program : programs) {
    HidingRun run = run_hiding(checkout_folders(), {program.string(), "--help"}, work.path());
    EXPECT_NE(run.result.status, 127) << program << ": " << run.result.err;
    EXPECT_EQ(run.result.err.find("error while loading shared libraries"), std::string::npos)
        << program << ": " << run.result.err;
    EXPECT_EQ(loaded_from_elsewhere(run, root.string()), std::vector<std::string>{}) << program;
    EXPECT_GT(run.loaded.size(), 3u) << program;
  }
}

// A run path with an empty entry makes the loader look in the current folder
// first: a program run in a folder that holds a file named like one of its
// libraries would load that file. Here the files are junk, which the loader
// refuses loudly, so a search there shows.
TEST(InstalledTree, ProgramsOfTheBuildNeverLoadLibrariesFromTheCurrentFolder) {
  ScratchDir planted;
  for (const char* name : {"libc.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libm.so.6", "liblzma.so.5",
                           "libcrypto.so.3", "libssl.so.3", "libqel.so", "libqel_common.so"})
    planted.write(name, "not a library");
  const std::vector<fs::path> programs = programs_in(QEL_TEST_BINARY_DIR);
  ASSERT_GE(programs.size(), 18u);
  for (const auto& program : programs) {
    ProgramResult run = run_program({program.string(), "--help"}, planted.path());
    EXPECT_NE(run.status, 127) << program << ": " << run.err;
    EXPECT_EQ(run.err.find("error while loading shared libraries"), std::string::npos) << program << ": " << run.err;
    EXPECT_EQ(run_path_of(program), program.parent_path().filename() == "mcp_server" ? "$ORIGIN/../../lib"
                                                                                       : "$ORIGIN/../lib")
        << program;
  }
}

TEST(InstalledTree, MovedPrefixStillLoadsItsModules) {
  InstalledCopy installation;
  ASSERT_EQ(installation.error(), "");
  const fs::path& moved = installation.root();

  // Programs in bin/, every library of the build (modules included) in lib/.
  for (const char* program : {"qel", "qelreader"}) EXPECT_TRUE(fs::exists(moved / "bin" / program)) << program;
  const std::set<std::string> built = own_libraries_of_build();
  const std::set<std::string> installed_libraries = shared_libraries_in(moved / "lib");
  EXPECT_TRUE(std::includes(installed_libraries.begin(), installed_libraries.end(), built.begin(), built.end()));

  // No installed file points back into the build tree.
  std::vector<fs::path> installed{moved / "bin" / "qel"};
  for (const auto& name : built) installed.push_back(moved / "lib" / name);
  for (const auto& file : installed) {
    ProgramResult dynamic = run_program({"/usr/bin/env", "readelf", "-d", file.string()});
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;
    EXPECT_NE(dynamic.out.find("[$ORIGIN/../lib"), std::string::npos) << file << "\n" << dynamic.out;
    EXPECT_EQ(dynamic.out.find(QEL_TEST_BINARY_DIR), std::string::npos) << file << "\n" << dynamic.out;
  }

  // The moved program compresses with the automatic choice and gets the
  // bytes back, and its sql subcommand loads (or misses) its module exactly
  // as the build's program does.
  const std::string moved_qel = (moved / "bin" / "qel").string();
  const std::string sample = std::string(QEL_TEST_SOURCE_DIR) + "/samples/events.ndjson";
  ScratchDir work;
  ProgramResult compressed = run_program({moved_qel, "compress", "auto", sample, "out.qel"}, work.path());
  ASSERT_EQ(compressed.status, 0) << compressed.err;
  EXPECT_TRUE(compressed.out.starts_with("[auto] selected codec: json  [--optimize size]\n")) << compressed.out;
  ProgramResult restored = run_program({moved_qel, "decompress", "out.qel", "back.ndjson"}, work.path());
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(slurp_file(work.file("back.ndjson")), slurp_file(sample));

  const std::vector<std::string> sql_args{"sql", "out.qel", "SELECT COUNT(*) FROM t"};
  std::vector<std::string> from_build{qel_program()}, from_install{moved_qel};
  from_build.insert(from_build.end(), sql_args.begin(), sql_args.end());
  from_install.insert(from_install.end(), sql_args.begin(), sql_args.end());
  ProgramResult sql_built = run_program(from_build, work.path());
  ProgramResult sql_installed = run_program(from_install, work.path());
  EXPECT_EQ(sql_installed.status, sql_built.status);
  EXPECT_EQ(sql_installed.out, sql_built.out);
  EXPECT_EQ(sql_installed.err, sql_built.err);
  EXPECT_FALSE(sql_installed.out.empty() && sql_installed.err.empty());

  // A module placed in the moved lib/ is the one the moved program loads
  // (the build's program, whose folder lacks it, reports it missing).
  copy_file_checked(std::string(QEL_TEST_BINARY_DIR) + "/test_modules/libqel_fake_module.so",
                    (moved / "lib" / "libqel_audit.so").string(), 0755);
  ProgramResult audit = run_program({moved_qel, "audit", "a.bin"}, work.path());
  EXPECT_EQ(audit.out, "cli 1\n[a.bin]\n");
  EXPECT_EQ(audit.status, 41) << audit.err;
  EXPECT_EQ(run_program({qel_program(), "audit", "a.bin"}, work.path()).status, 1);
}

}  // namespace
}  // namespace qel::testing_support
