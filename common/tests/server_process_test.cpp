// What a server's child gets back before exec, run through a probe program
// that starts a child as a server does: only descriptors 0-2 (also those
// opened without close-on-exec, one far up), SIGPIPE and SIGXFSZ at their
// default action, the soft limit of open files it started with. Also where
// the kernel cannot mark every descriptor at once (close_range refused):
// then the open descriptors are walked, never every number up to the limit
// (an fcntl() past every open descriptor ends the probe); and where /proc
// cannot be read either, every number is tried, as the last resort.
#include "common/server_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace qel {
namespace {

using testing_support::ProgramResult;
using testing_support::run_program;

const std::string kProbe = std::string(QEL_TEST_BINARY_DIR) + "/tests/child_start_probe";
// LD_PRELOAD splits its list at spaces, with no escape: the library goes by
// its name, found through LD_LIBRARY_PATH, so a build whose path holds a
// space preloads it too.
const std::string kPreloaded = "LD_PRELOAD=libqel_no_unnamed_files.so";
const std::string kPreloadedFrom = "LD_LIBRARY_PATH=" + std::string(QEL_TEST_BINARY_DIR) + "/tests";

TEST(ServerProcess, AChildGetsOnlyStandardDescriptorsAndDefaultWriteSignals) {
  const struct {
    const char* what;
    std::vector<std::string> argv;
  } cases[] = {
      {"close_range marks them", {kProbe, "as-is"}},
      {"the open descriptors walked", {kProbe, "no-close-range"}},
      {"every number, without /proc",
       {"/usr/bin/env", kPreloaded, kPreloadedFrom, "QEL_TEST_NO_PROC_FD=1", kProbe, "no-close-range-every-number"}},
  };
  std::string not_here;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramResult r = run_program(c.argv);
    if (r.status == 77) {
      not_here += std::string(c.what) + ": " + r.out;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "open 0 1 2\ndefault SIGPIPE SIGXFSZ\nignored\nfiles 4096\n") << r.err;
  }
  if (!not_here.empty()) GTEST_SKIP() << "not every case can be set up here: " << not_here;
}

}  // namespace
}  // namespace qel
