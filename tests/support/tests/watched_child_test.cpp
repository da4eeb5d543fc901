// The waits of the tests give up once the child they wait on has ended,
// saying how it ended, and never wait for a line that will not come.
#include "tests/support/watched_child.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/line_reporting_child.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {
namespace {

// The message of the error `wait` throws; "" when it throws none.
template <class Wait>
std::string failure_of(Wait wait) {
  try {
    wait();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(WatchedChild, AWaitGivesUpOnceItsChildHasEndedAndSaysHow) {
  WatchedChild child({"/bin/sh", "-c", "echo 'cannot go on' >&2; exit 3"});
  const std::string failure =
      failure_of([&] { wait_until([] { return false; }, child, "something that never comes"); });
  EXPECT_EQ(failure.rfind("gave up waiting until something that never comes: /bin/sh ended with status 3", 0), 0u)
      << failure;
  EXPECT_NE(failure.find("cannot go on"), std::string::npos) << failure;
  EXPECT_EQ(child.exit_status(), 3);
  EXPECT_GT(child.pid(), 0);  // ended, not yet waited for: still its own id
  EXPECT_EQ(child.signal_and_wait(SIGKILL), 3);
  EXPECT_EQ(child.pid(), -1);
}

TEST(WatchedChild, AWaitEndsWhenTheChildDidItsPartWhetherItRunsOnOrHasEnded) {
  ScratchDir dir;
  const std::string made = dir.file("made by the child");
  const auto there = [&] { return std::filesystem::exists(made); };
  {
    WatchedChild lingering({"/bin/sh", "-c", ": > \"$1\"; exec sleep 600", "sh", made});
    EXPECT_EQ(failure_of([&] { wait_until(there, lingering, "the file is made"); }), "");
    EXPECT_FALSE(lingering.exit_status());
  }  // stopped here, long before its sleep ends
  std::filesystem::remove(made);
  WatchedChild quick({"/bin/sh", "-c", ": > \"$1\"", "sh", made});
  EXPECT_EQ(failure_of([&] { wait_until(there, quick, "the file is made"); }), "");
}

// Tests that wait for pid() themselves (to see whether a server still runs)
// leave a child the object finds ended, with its id kept and no signal
// sent anywhere.
TEST(WatchedChild, AChildTheTestWaitedForItselfIsEnded) {
  WatchedChild child({"/bin/sh", "-c", "exit 4"});
  const pid_t id = child.pid();
  ASSERT_EQ(::waitpid(id, nullptr, 0), id);
  EXPECT_EQ(child.exit_status(), -1);
  EXPECT_EQ(child.pid(), id);
  EXPECT_EQ(child.signal_and_wait(SIGTERM), -1);
}

TEST(WatchedChild, AProgramThatCannotStartEndsWith127AndSaysWhy) {
  WatchedChild missing({"/nonexistent/program"});
  EXPECT_EQ(missing.signal_and_wait(0), 127);
  EXPECT_NE(missing.account().find("cannot run /nonexistent/program: No such file or directory"), std::string::npos)
      << missing.account();
}

TEST(LineReportingChild, AFirstLineThatNeverComesIsGivenUpOnWithTheChildsAccount) {
  LineReportingChild silent({"/bin/sh", "-c", "echo 'port in use' >&2; exit 2"});
  EXPECT_EQ(silent.first_line(), "");
  EXPECT_NE(silent.account().find("ended with status 2; its standard error:\nport in use"), std::string::npos)
      << silent.account();

  // A process the child started may hold the output open after the child
  // has ended: the line is still given up on. That process says who it is
  // (on standard error, which the child shares), to be ended here.
  LineReportingChild orphaning({"/bin/sh", "-c", "sleep 600 & echo $!>&2"});
  EXPECT_EQ(orphaning.first_line(), "");
  const std::string account = orphaning.account();
  const pid_t left = std::atoi(account.c_str() + account.rfind(':') + 2);
  ASSERT_GT(left, 0) << account;
  ::kill(left, SIGKILL);

  LineReportingChild speaking({"/bin/sh", "-c", "echo 8080; echo second; exec sleep 600"}, {{}, true});
  EXPECT_EQ(speaking.first_line(), "8080");
  EXPECT_EQ(speaking.next_line(), "second");
  EXPECT_EQ(speaking.signal_and_wait(SIGTERM), 128 + SIGTERM);
}

}  // namespace
}  // namespace qel::testing_support
