// The installed tree: `cmake --install` into a temporary prefix, the prefix
// then moved elsewhere, and the moved qel still finding every library and
// module of its own (never the build's).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tests/support/installed_copy.h"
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

TEST(InstalledTree, MovedPrefixStillLoadsItsModules) {
  InstalledCopy installation;
  ASSERT_EQ(installation.error(), "");
  const fs::path& moved = installation.root();

  // Programs in bin/, every library of the build (modules included) in lib/.
  for (const char* program : {"qel", "qelreader"}) EXPECT_TRUE(fs::exists(moved / "bin" / program)) << program;
  const std::set<std::string> built = shared_libraries_in(fs::path(QEL_TEST_BINARY_DIR) / "lib");
  EXPECT_EQ(shared_libraries_in(moved / "lib"), built);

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
  fs::copy_file(fs::path(QEL_TEST_BINARY_DIR) / "test_modules" / "libqel_fake_module.so",
                moved / "lib" / "libqel_audit.so");
  ProgramResult audit = run_program({moved_qel, "audit", "a.bin"}, work.path());
  EXPECT_EQ(audit.out, "cli 1\n[a.bin]\n");
  EXPECT_EQ(audit.status, 41) << audit.err;
  EXPECT_EQ(run_program({qel_program(), "audit", "a.bin"}, work.path()).status, 1);
}

}  // namespace
}  // namespace qel::testing_support
