// Test support: a child process whose standard error is kept in memory, so
// that a test waiting on it can tell when it has ended and say how (its exit
// status and what it wrote there); and the wait that gives up once the child
// has ended, or after a generous limit, instead of waiting for something that
// will never come. The child gets SIGTERM (SIGKILL when it outlasts a grace
// period) and is waited for when the object goes, and SIGTERM when the test
// process goes without that (a crash, CTest's time limit).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/default_signals.h"
#include "tests/support/generous_wait.h"
#include "tests/support/memory_file.h"
#include "tests/support/run_status.h"

extern char** environ;

namespace qel::testing_support {

// How long a test waits for something a child should bring about (a line, a
// held request, a file) is kGenerousWait (generous_wait.h).
// How long a child may take to end after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::seconds kStopGrace{60};

// In a child just forked from `parent`: SIGTERM for the child when the test
// process goes, also by a crash or CTest's time limit, so that no server a
// test started outlives it. System calls only.
inline void end_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);  // it went before the call
}

// The exit status of a wait status: the status, or 128 + the signal.
inline int exit_status_of(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

struct WatchedChildOptions {
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child only
  // Runs in the child once its standard error is in place, before the
  // program starts: system calls only (the child of a process with threads
  // may not allocate).
  std::function<void()> prepare;
};

class WatchedChild {
 public:
  using Options = WatchedChildOptions;

  // Runs argv[0] (searched in PATH when it has no "/") with each signal at
  // its default action and none blocked (default_signals.h). A program that
  // cannot be started ends at once with status 127 and says why on its
  // standard error (a failed fork included).
  explicit WatchedChild(std::vector<std::string> argv, const Options& options = {})
      : name_(argv.empty() ? "" : argv[0]), err_(memory_file("child-standard-error")) {
    std::vector<std::string> environment = environment_with(options.environment);
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      end_with_parent(parent);
      ::dup2(err_, 2);
      restore_default_signals();
      if (options.prepare) options.prepare();
      environ = env.data();  // so that the search in PATH follows the child's own PATH
      ::execvp(args[0], args.data());
      const int error = errno;
      for (const char* piece : {"cannot run ", static_cast<const char*>(args[0]), ": ",
                                static_cast<const char*>(std::strerror(error)), "\n"})
        if (::write(2, piece, std::strlen(piece)) < 0) break;
      ::_exit(127);
    }
    if (pid_ < 0) {
      const int error = errno;
      ended_ = 127;
      failure_ = "cannot run " + name_ + ": fork: " + std::strerror(error) + "\n";
    }
  }
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;
  ~WatchedChild() {
    stop();
    const std::string err = standard_error();
    if (!err.empty()) std::cerr << "[standard error of " << name_ << "]\n" << text_tail(err) << std::flush;
    ::close(err_);
  }

  // The child's process id; -1 once it has been waited for (by
  // signal_and_wait or stop). Until then the id stays the child's, also
  // after it has ended (it is not reaped before), so a signal sent to it
  // can reach no other process.
  pid_t pid() const { return waited_ ? -1 : pid_; }

  // The exit status (128 + the signal when one ended it) once the child has
  // ended; nothing while it runs. Never blocks, and leaves the ended child
  // to be reaped by signal_and_wait or stop.
  std::optional<int> exit_status() {
    if (!ended_ && pid_ > 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        if (info.si_pid == pid_) ended_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      } else if (errno == ECHILD) {
        // A test waited for it itself (waitpid on pid()): ended, its status
        // gone with that wait.
        ended_ = -1;
        reaped_ = true;
      }
    }
    return ended_;
  }

  // The exit status once the child has ended, waiting for that at most
  // `limit`; nothing when it still runs then.
  std::optional<int> end_within(std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!exit_status() && pid_ > 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return exit_status();
  }

  // Sends `sig` unless the child has ended.
  void signal(int sig) {
    if (!exit_status() && pid_ > 0) ::kill(pid_, sig);
  }

  // Sends `sig` unless the child has ended, waits for its end and returns
  // its exit status. A child still running kGenerousWait after `sig` is
  // killed (SIGKILL), saying so on the test's standard error: the status
  // is then 128 + SIGKILL.
  int signal_and_wait(int sig) {
    if (pid_ > 0 && !reaped_) {
      signal(sig);
      if (sig != SIGKILL && !end_within(kGenerousWait)) {
        std::cerr << name_ << " did not end within " << kGenerousWait.count() << " s of signal " << sig << ": killed"
                  << std::endl;
        ::kill(pid_, SIGKILL);
      }
      if (!reaped_) {
        int wstatus = 0;
        pid_t got;
        while ((got = ::waitpid(pid_, &wstatus, 0)) < 0 && errno == EINTR) {
        }
        // A wait of the test's own may have taken it, and its status with it.
        ended_ = got == pid_ ? exit_status_of(wstatus) : ended_.value_or(-1);
        reaped_ = true;
      }
    }
    waited_ = true;
    return ended_.value_or(127);
  }

  // SIGTERM, then SIGKILL if the child is still there after kStopGrace;
  // the child is waited for.
  void stop() {
    signal(SIGTERM);
    end_within(kStopGrace);
    signal_and_wait(SIGKILL);
  }

  std::string standard_error() const { return failure_ + whole_file_at(err_); }

  // One line for a message: the program, whether and how it ended, and the
  // end of what it wrote to standard error.
  std::string account() {
    const std::optional<int> status = exit_status();
    std::string text = name_ + (status ? " ended with status " + std::to_string(*status) : " is still running");
    const std::string err = standard_error();
    return text + (err.empty() ? "; it wrote nothing to standard error" : "; its standard error:\n" + text_tail(err));
  }

 private:
  static std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : settings) replaced = replaced || entry.rfind(name + "=", 0) == 0;
      if (!replaced) all.push_back(entry);
    }
    for (const auto& [name, value] : settings) all.push_back(name + "=" + value);
    return all;
  }

  std::string name_;
  int err_ = -1;
  pid_t pid_ = -1;
  std::optional<int> ended_;
  bool reaped_ = false;  // no wait may be made for it any more
  bool waited_ = false;  // signal_and_wait or stop waited for it
  std::string failure_;
};

// Returns once `condition` holds. `ended` tells whether what should bring
// it about has ended: nothing while it goes on, else an account of its end.
// Throws std::runtime_error naming `what`, with that account, when it ends
// before the condition holds, or when `limit` passes first.
inline void wait_until(const std::function<bool()>& condition, const std::function<std::optional<std::string>()>& ended,
                       const std::string& what, std::chrono::milliseconds limit = kGenerousWait) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return;
    if (const std::optional<std::string> end = ended()) {
      if (condition()) return;  // it did its part just before it ended
      throw std::runtime_error("gave up waiting until " + what + ": " + *end);
    }
    if (std::chrono::steady_clock::now() > give_up)
      throw std::runtime_error("gave up waiting until " + what + " after " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The same, for what `child` should bring about: given up on once the child
// has ended, saying how it ended and what it wrote to standard error.
inline void wait_until(const std::function<bool()>& condition, WatchedChild& child, const std::string& what,
                       std::chrono::milliseconds limit = kGenerousWait) {
  const auto ended = [&]() -> std::optional<std::string> {
    if (!child.exit_status()) return std::nullopt;
    return child.account();
  };
  try {
    wait_until(condition, ended, what, limit);
  } catch (const std::runtime_error& e) {
    if (child.exit_status()) throw;                                            // the message tells how it ended
    throw std::runtime_error(std::string(e.what()) + ": " + child.account());  // still running, and what it wrote
  }
}

}  // namespace qel::testing_support
