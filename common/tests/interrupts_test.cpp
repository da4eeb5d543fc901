#include "common/interrupts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ScratchDir;

// The probe program as a child whose standard output the test reads line by
// line, so every signal is sent only once the child said it is ready. A
// probe that cannot be started fails the test; every read and wait has a
// limit, and the probe is killed on every way out.
class Probe {
 public:
  Probe(const std::string& how, const std::string& dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the probe's pipe");
    const std::string program = std::string(QEL_TEST_BINARY_DIR) + "/tests/interrupt_probe";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      const int error = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      throw std::runtime_error(std::string("cannot start the probe: fork: ") + std::strerror(error));
    }
    if (pid_ == 0) {
      testing_support::end_with_parent(parent);
      ::dup2(fds[1], 1);
      ::execl(program.c_str(), program.c_str(), how.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Probe() {
    if (out_ >= 0) ::close(out_);
    if (!reaped_ && ::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
  }
  // The next line of output, "" at its end or when none came within
  // kGenerousWait.
  std::string line() {
    std::string text;
    const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
    for (char c;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd ready{out_, POLLIN, 0};
      const int n = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || ::read(out_, &c, 1) != 1 || c == '\n') break;
      text += c;
    }
    return text;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Exit status, or 128 + the signal that ended it (and whether it was one).
  int wait(bool* by_signal) {
    struct rusage usage {};
    const int status = testing_support::wait_for_run(pid_, "interrupt_probe", &usage);
    reaped_ = true;
    *by_signal = WIFSIGNALED(status);
    return testing_support::exit_status_of(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

// Graceful programs see the signal, print their closing line and end with
// status 0; their temporary file is removed by the normal unwinding.
TEST(Interrupts, GracefulModeEndsNormallyWithoutLeftovers) {
  struct Case {
    const char* how;
    int sig;
    const char* closing;
    int status;
  };
  const Case cases[] = {
      {"graceful-wait", SIGINT, "closing after signal 2", 0},
      {"graceful-wait", SIGTERM, "closing after signal 15", 0},
      {"graceful-poll", SIGINT, "closing after signal 2", 0},
      // Work that stops by unwinding ends as the top level says: 128 + signal.
      {"graceful-throw", SIGTERM, "", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.sig));
    ScratchDir dir;
    Probe probe(c.how, dir.path());
    ASSERT_EQ(probe.line(), "ready");
    EXPECT_EQ(dir.entry_count(), 1u);
    probe.signal(c.sig);
    EXPECT_EQ(probe.line(), c.closing);
    bool by_signal = true;
    EXPECT_EQ(probe.wait(&by_signal), c.status);
    EXPECT_FALSE(by_signal);
    EXPECT_EQ(dir.entry_count(), 0u);
  }
}

// The default mode is unchanged: the program dies of the signal, and the
// handler has removed the registered file first.
// So does a program that left the graceful mode again.
TEST(Interrupts, DefaultModeDiesOfTheSignalWithoutLeftovers) {
  for (const char* how : {"default", "graceful-ended"})
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(std::string(how) + " " + std::to_string(sig));
    ScratchDir dir;
    Probe probe(how, dir.path());
    ASSERT_EQ(probe.line(), "ready");
    EXPECT_EQ(dir.entry_count(), 1u);
    probe.signal(sig);
    bool by_signal = false;
    EXPECT_EQ(probe.wait(&by_signal), 128 + sig);
    EXPECT_TRUE(by_signal);
    EXPECT_EQ(dir.entry_count(), 0u);
  }
}

// A second signal while a graceful program shuts down ends it at once by
// that signal, and still no temporary file (old or made since) survives.
TEST(Interrupts, SecondSignalDuringShutdownLeavesNoFiles) {
  ScratchDir dir;
  Probe probe("graceful-twice", dir.path());
  ASSERT_EQ(probe.line(), "ready");
  probe.signal(SIGINT);
  ASSERT_EQ(probe.line(), "shutting down");
  EXPECT_EQ(dir.entry_count(), 2u);
  probe.signal(SIGINT);
  bool by_signal = false;
  EXPECT_EQ(probe.wait(&by_signal), 128 + SIGINT);
  EXPECT_TRUE(by_signal);
  EXPECT_EQ(dir.entry_count(), 0u);
}

TEST(Interrupts, WaitingNeedsTheGracefulMode) {
  // This test process never enabled it.
  EXPECT_FALSE(graceful_interrupts_enabled());
  EXPECT_THROW(wait_for_interrupt(), RuntimeFailure);
  EXPECT_THROW(interrupt_fd(), RuntimeFailure);
  EXPECT_FALSE(interrupt_requested());
  EXPECT_NO_THROW(throw_if_interrupted());
}

}  // namespace
}  // namespace qel
