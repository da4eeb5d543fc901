#include "common/program_top_level.h"

#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace qel {
namespace {

using testing_support::run_program;

std::string probe() { return std::string(QEL_TEST_BINARY_DIR) + "/tests/top_level_probe"; }

// Every way a program's body can end, with its status and its one line on
// standard error; standard output written before the failure is kept.
TEST(ProgramTopLevel, EachEndingHasItsStatusAndLine) {
  struct Case {
    const char* how;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"return", 3, ""},
      {"exit", 5, ""},
      {"interrupt", 130, ""},
      {"qel-error", 1, "error: QELError: bad input\n"},
      {"file-error", 1, "error: FileNotFoundError: [Errno 2] No such file or directory: 'gone.txt'\n"},
      {"no-memory", 1, "error: out of memory\n"},
      {"std-error", 1, "error: plain failure\n"},
      {"other", 1, "error: unexpected failure\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto r = run_program({probe(), c.how});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "working\n");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ProgramTopLevel, ErrorPrefixIsTheProgramsChoice) {
  auto r = run_program({probe(), "qel-error", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "QELError: bad input\n");
}

}  // namespace
}  // namespace qel
