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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace qel {
namespace {

using testing_support::ScratchDir;

// The preloaded library that runs the probe as on a file system that makes
// no file without a name (found by its name: LD_PRELOAD splits its list at
// spaces).
const std::vector<std::string> kNoUnnamedFiles = {
    "LD_PRELOAD=libqel_no_unnamed_files.so", "LD_LIBRARY_PATH=" + std::string(QEL_TEST_BINARY_DIR) + "/tests"};

// The probe program as a child whose standard output the test reads line by
// line, so every signal is sent only once the child said it is ready. A
// probe that cannot be started fails the test; every read and wait has a
// limit, and the probe is killed on every way out.
class Probe {
 public:
  // `ignored`: a signal the probe starts with ignored, as under nohup;
  // `environment`: "NAME=value" settings added to the probe's.
  Probe(const std::string& how, const std::string& dir, int ignored = 0,
        const std::vector<std::string>& environment = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the probe's pipe");
    const std::string program = std::string(QEL_TEST_BINARY_DIR) + "/tests/interrupt_probe";
    std::vector<std::string> settings(environment);
    for (char** e = environ; *e != nullptr; ++e) settings.push_back(*e);
    std::vector<char*> env;
    for (std::string& setting : settings) env.push_back(setting.data());
    env.push_back(nullptr);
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
      // The signals met here at their default and let through whatever
      // the test process does with them (a test run from a background job
      // or under nohup), but for the one asked to be ignored.
      sigset_t signals;
      sigemptyset(&signals);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGUSR1}) {
        ::signal(sig, SIG_DFL);
        sigaddset(&signals, sig);
      }
      ::sigprocmask(SIG_UNBLOCK, &signals, nullptr);
      if (ignored != 0) ::signal(ignored, SIG_IGN);
      const char* const argv[] = {program.c_str(), how.c_str(), dir.c_str(), nullptr};
      ::execve(program.c_str(), const_cast<char* const*>(argv), env.data());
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

// The state letter of a process in /proc/PID/stat ('Z' once it has ended
// and awaits its reaping), 0 when it is not there.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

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
      // A closed terminal or session asks for the same clean stop.
      {"graceful-wait", SIGHUP, "closing after signal 1", 0},
      {"graceful-poll", SIGINT, "closing after signal 2", 0},
      {"graceful-poll", SIGHUP, "closing after signal 1", 0},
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
// handler has removed the registered file first; so for every signal that
// ends a program (a closed terminal, Ctrl-\\). So does a program that left
// the graceful mode again, and a graceful one told to quit at once.
TEST(Interrupts, DefaultModeDiesOfTheSignalWithoutLeftovers) {
  struct Case {
    const char* how;
    int sig;
  };
  std::vector<Case> cases;
  for (const char* how : {"default", "graceful-ended"})
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) cases.push_back({how, sig});
  cases.push_back({"graceful-wait", SIGQUIT});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.sig));
    ScratchDir dir;
    Probe probe(c.how, dir.path());
    ASSERT_EQ(probe.line(), "ready");
    EXPECT_EQ(dir.entry_count(), 1u);
    probe.signal(c.sig);
    bool by_signal = false;
    EXPECT_EQ(probe.wait(&by_signal), 128 + c.sig);
    EXPECT_TRUE(by_signal);
    EXPECT_EQ(dir.entry_count(), 0u);
  }
}

// A write that raises its signal in a helper thread (a pipe whose reader
// left, as under `| head`; a file past the size limit) ends the program by
// that signal, graceful or not, and the handler, run in that thread, has
// removed every registered file first.
TEST(Interrupts, AWriteThatRaisesItsSignalEndsTheProgramWithoutLeftovers) {
  const struct {
    const char* how;
    int sig;
    std::size_t files;  // registered when the write fails
  } cases[] = {
      {"pipe-write", SIGPIPE, 1},
      {"graceful-pipe-write", SIGPIPE, 1},
      {"fsize-write", SIGXFSZ, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ScratchDir dir;
    Probe probe(c.how, dir.path());
    ASSERT_EQ(probe.line(), "ready");
    EXPECT_EQ(dir.entry_count(), 1u);
    probe.signal(SIGUSR1);
    EXPECT_EQ(probe.line(), "");  // no word: the write ended it
    bool by_signal = false;
    EXPECT_EQ(probe.wait(&by_signal), 128 + c.sig);
    EXPECT_TRUE(by_signal);
    EXPECT_EQ(dir.entry_count(), 0u) << c.files;
  }
}

// A signal the program inherited as ignored (nohup) stays ignored: the
// program goes on, and ends by the next signal that is not.
TEST(Interrupts, ASignalInheritedAsIgnoredStaysIgnored) {
  for (int sig : {SIGHUP, SIGQUIT, SIGINT}) {
    SCOPED_TRACE(sig);
    ScratchDir dir;
    Probe probe("default", dir.path(), sig);
    ASSERT_EQ(probe.line(), "ready");
    probe.signal(sig);
    probe.signal(SIGTERM);
    bool by_signal = false;
    EXPECT_EQ(probe.wait(&by_signal), 128 + SIGTERM);
    EXPECT_TRUE(by_signal);
    EXPECT_EQ(dir.entry_count(), 0u);
  }
}

// The registered process groups get the signal that ends the program, so a
// child started in a group of its own (no terminal's signal reaches it)
// ends with it.
TEST(Interrupts, TheSignalThatEndsTheProgramEndsItsRegisteredChildren) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    ScratchDir dir;
    Probe probe("child-group", dir.path());
    ASSERT_EQ(probe.line(), "ready");
    const std::string child_line = probe.line();
    ASSERT_EQ(child_line.rfind("child ", 0), 0u) << child_line;
    const pid_t child = static_cast<pid_t>(std::stol(child_line.substr(6)));
    ASSERT_GT(child, 0);
    // A child still running when the case ends, whichever way, is stopped.
    struct StopGroup {
      pid_t group;
      ~StopGroup() {
        if (::kill(group, 0) == 0 && process_state(group) != 'Z') ::kill(-group, SIGKILL);
      }
    } stop_group{child};
    probe.signal(sig);
    bool by_signal = false;
    EXPECT_EQ(probe.wait(&by_signal), 128 + sig);
    // The child, now the init process's, is gone once it has been reaped
    // there: a signal ends it at once; waited for up to the suite's limit.
    bool gone = false;
    for (const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
         !gone && std::chrono::steady_clock::now() < give_up;) {
      gone = ::kill(child, 0) != 0 || process_state(child) == 'Z';
      if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone) << "the child " << child << " runs on after its parent ended";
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

// A temporary made on a thread that takes no signal (a server's request
// thread, a pool's worker) while the signal that ends the program falls on
// another: its name is registered before it is made, and the ending waits
// for what is being made, so whatever step the making had reached nothing
// stays. Before, a file made on such a thread stayed whenever the signal
// fell between its making and its registration (with no file without a
// name, its provisional "~qelnew" name too). The signal falls at a step
// chance decides, so each kind of folder is tried many times; what is
// promised holds every time.
TEST(Interrupts, AnEndingOnAnotherThreadLeavesNothingBeingMade) {
  constexpr int kAttempts = 25;
  const struct {
    const char* what;
    std::vector<std::string> environment;
  } folders[] = {{"files made without a name where possible", {}},
                 {"no file without a name", kNoUnnamedFiles}};
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.what);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      SCOPED_TRACE(attempt);
      ScratchDir dir;
      Probe probe("making", dir.path(), 0, folder.environment);
      ASSERT_EQ(probe.line(), "ready");
      probe.signal(SIGTERM);
      bool by_signal = false;
      EXPECT_EQ(probe.wait(&by_signal), 128 + SIGTERM);
      EXPECT_TRUE(by_signal);
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename() != "out") left.push_back(e.path().filename());
      ASSERT_EQ(left, std::vector<std::string>{}) << "left by attempt " << attempt;
      // The output is whole: one of the texts written there, never a part.
      const std::string out = testing_support::slurp_file(dir.file("out"));
      EXPECT_TRUE(out == "first" || out == "again") << out;
    }
  }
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
