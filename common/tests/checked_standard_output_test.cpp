// What run_top_level makes of a print that standard output refuses, run
// in-process with the test's own standard output and error sent to files,
// devices and pipes (a closed standard output in a child).
#include "common/checked_standard_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/program_top_level.h"
#include "tests/support/memory_file.h"
#include "tests/support/redirected_descriptor.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_thread.h"

namespace qel {
namespace {

using testing_support::RedirectedDescriptor;
using testing_support::ScratchDir;

const char* const kNoSpace = "error: OSError: [Errno 28] No space left on device: 'standard output'\n";

// A body that prints `text` and returns `status`.
std::function<int()> printing(const std::string& text, int status = 0) {
  return [=] {
    std::cout << text;
    return status;
  };
}

// The status of `body` run on the top level with standard output on
// `printed_to` (opened with `flags`) and standard error in memory, whose
// text goes to `err` (kept also when TMPDIR is full: it says why).
int run_with_output(const std::string& printed_to, int flags, const std::function<int()>& body, std::string& err) {
  const int kept = testing_support::memory_file("standard-error");
  int status = -1;
  {
    RedirectedDescriptor out(STDOUT_FILENO, printed_to, flags);
    RedirectedDescriptor errors(STDERR_FILENO, kept);
    status = run_top_level(body);
  }
  err = testing_support::whole_file_at(kept);
  ::close(kept);
  return status;
}

// A print the system refuses ends the run with status 1 and one line; a run
// failing already keeps its own status and line; the next run starts clean
// and std::cout is given back as it was.
TEST(CheckedStandardOutput, AFailedPrintIsAFailedRun) {
  std::streambuf* const before = std::cout.rdbuf();
  struct Case {
    const char* what;
    std::function<int()> body;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"a short result, failing at the final flush", printing("result\n"), 1, kNoSpace},
      {"a flushed line",
       [] {
         std::cout << "result" << std::endl;
         return 0;
       },
       1, kNoSpace},
      {"help ended by an exit request",
       []() -> int {
         std::cout << "help\n";
         throw ExitRequest{0};
       },
       1, kNoSpace},
      {"a run failing already",
       []() -> int {
         std::cout << "x\n";
         throw QELError("bad input");
       },
       1, "error: QELError: bad input\n"},
      {"a status of its own", printing("x\n", 3), 3, ""},
      {"nothing printed", [] { return 0; }, 0, ""},
      {"a run inside a run", [] { return run_top_level(printing("inner\n")); }, 1, kNoSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(run_with_output("/dev/full", O_WRONLY, c.body, err), c.status);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(std::cout.rdbuf(), before);
    EXPECT_EQ(standard_output_failure(), 0);
  }
  ScratchDir dir;
  std::string err;
  EXPECT_EQ(run_with_output(dir.file("out"), O_WRONLY | O_TRUNC, printing("result\n"), err), 0);
  EXPECT_EQ(read_file(dir.file("out")), "result\n");
  EXPECT_EQ(err, "");
}

// A loop printing a long result stops at the first refused write: nothing
// more is computed, and nothing printed after it is left on standard error.
TEST(CheckedStandardOutput, ALongResultStopsAtTheFirstFailure) {
  const int kLines = 1000000;
  int printed = 0;
  std::string err;
  const int status = run_with_output(
      "/dev/full", O_WRONLY,
      [&] {
        for (printed = 0; printed < kLines; ++printed) {
          std::cout << "row " << printed << ", a line long enough to fill the buffer soon\n";
          check_standard_output();
        }
        std::cerr << "# matched " << printed << " rows\n";
        return 0;
      },
      err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, kNoSpace);
  EXPECT_LT(printed, kLines / 10);
}

// A pipe left non-blocking by whoever started the program, read slowly:
// every byte arrives, in order, through partial writes and waits.
TEST(CheckedStandardOutput, ANonBlockingPipeGetsEveryByte) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  std::string received;
  const auto close_write_end = [&] {
    if (ends[1] >= 0) ::close(ends[1]);
    ends[1] = -1;
  };
  // The reader ends once every write end is closed: joined on every way
  // out, the test's own end closed first.
  testing_support::TestThread reader(
      [&] {
        char chunk[4096];
        for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR);) {
          if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
          ::poll(nullptr, 0, 1);
        }
      },
      close_write_end);
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + " of a result read slowly\n";
  int status = -1;
  {
    RedirectedDescriptor out(STDOUT_FILENO, ends[1]);
    close_write_end();
    status = run_top_level(printing(expected));
  }
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// Threads printing at once through the checked buffer: every line arrives
// whole, each thread's lines in their order.
TEST(CheckedStandardOutput, ThreadsPrintingAtOnceKeepEveryLine) {
  const int kThreads = 8, kLines = 5000;
  ScratchDir dir;
  std::string err;
  const int status = run_with_output(
      dir.file("out"), O_WRONLY | O_TRUNC,
      [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) std::cout << (std::to_string(t) + " " + std::to_string(i) + "\n");
          });
        for (auto& thread : threads) thread.join();
        return 0;
      },
      err);
  ASSERT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");
  std::vector<int> next(kThreads, 0);
  const std::string text = read_file(dir.file("out"));
  std::size_t start = 0, lines = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    const std::string line = text.substr(start, end - start);
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const int t = std::stoi(line.substr(0, space));
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line.substr(space + 1), std::to_string(next[t]++));
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

// A program that unties std::cout from C's stdout during its run keeps the
// buffer the library gave it, printed in full at exit (in a child: the
// untying cannot be undone).
TEST(CheckedStandardOutput, AProgramUntyingStdCoutKeepsItsBuffer) {
  ScratchDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) != STDOUT_FILENO) _exit(100);
    const int status = run_top_level([] {
      std::ios::sync_with_stdio(false);
      std::cout << "after\n";
      return 0;
    });
    std::cout << "at exit\n";
    std::exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir.file("out")), "after\nat exit\n");
}

// A standard output closed when the program started is no failure: what is
// printed there is lost, as it always was (in a child, whose descriptors
// are its own).
TEST(CheckedStandardOutput, AClosedStandardOutputIsNoFailure) {
  ScratchDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int err = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || ::dup2(err, STDERR_FILENO) != STDERR_FILENO) _exit(100);
    ::close(STDOUT_FILENO);
    _exit(run_top_level(printing("lost\n")));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir.file("err")), "");
}

}  // namespace
}  // namespace qel
