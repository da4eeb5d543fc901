// Engine-style subcommands with their module present: the module gets the
// words after the subcommand unchanged and its status is the program's.
#include <gtest/gtest.h>

#include "tests/support/copied_install.h"

namespace qel::testing_support {
namespace {

TEST(Engines, PresentModuleGetsTheWordsAndGivesTheStatus) {
  CopiedInstall install({"qel_audit", "qel_video", "qel_optimize", "qel_vault"});
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{"audit", "a.bin", "b.bin", "--json"}, "cli 3\n[a.bin]\n[b.bin]\n[--json]\n", 43},
      {{"video", "x.y4m", "--", "-q"}, "main 3\n[x.y4m]\n[--]\n[-q]\n", 43},
      {{"optimize"}, "main 0\n", 40},
      {{"vault", "serve", "c.qel", "--port", "9000"}, "cli 4\n[serve]\n[c.qel]\n[--port]\n[9000]\n", 44},
  };
  for (const auto& c : cases) {
    ProgramResult r = install.run(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
  }
  // A module absent from the same installation still fails only its own subcommand.
  ProgramResult media = install.run({"media", "x"});
  EXPECT_EQ(media.status, 1);
  EXPECT_EQ(media.out, "");
  EXPECT_EQ(media.err.rfind("error: the media-container engine is not installed in this build (", 0), 0u) << media.err;
}

TEST(Engines, MissingVaultModuleFailsWithItsLine) {
  CopiedInstall install({}, {"qel_vault"});
  ProgramResult r = install.run({"vault", "serve", "c.qel"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: the vault self-host module is not available (", 0), 0u) << r.err;
}

}  // namespace
}  // namespace qel::testing_support
