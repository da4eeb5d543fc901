// Test support: a child process whose standard output is a pipe, for the
// servers a test starts that report where they listen on their first line.
// The first line is read before the constructor returns. Unless the test
// asks to keep the output, the pipe is closed right after it, so a child
// that goes on printing is never stopped by a pipe nobody reads. A line that
// does not come (the child ended first, or kGenerousWait passed) is given up
// on, and for the first line the test's standard error says how the child
// ended and what it wrote to its own. The child gets SIGTERM and is waited
// for when the object goes (watched_child.h).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/watched_child.h"

namespace qel::testing_support {

struct LineReportingChildOptions {
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child only
  bool keep_output = false;  // leave the pipe open, for the child's later lines
  // When not 0, the child starts with this soft limit of open files (its
  // hard limit as this process has it).
  rlim_t open_files_soft_limit = 0;
  // The child starts with SIGPIPE ignored, as some parents start programs;
  // otherwise at its default action, as from a shell, whatever this process
  // does with it.
  bool pipe_signal_ignored = false;
  // Runs in the child last, before the program starts (system calls only):
  // another user, say (another_user.h).
  std::function<void()> prepare;
};

class LineReportingChild {
 public:
  using Options = LineReportingChildOptions;

  // Runs argv[0] (searched in PATH when it has no "/"). When the pipe or the
  // fork fails, or the child ends or stays silent, the first line is empty.
  explicit LineReportingChild(std::vector<std::string> argv, const Options& options = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    WatchedChild::Options watched{options.environment, [fds, options] {
                                    ::dup2(fds[1], 1);
                                    if (options.open_files_soft_limit != 0) {
                                      rlimit files{};
                                      ::getrlimit(RLIMIT_NOFILE, &files);
                                      files.rlim_cur = options.open_files_soft_limit;
                                      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
                                    }
                                    ::signal(SIGPIPE, options.pipe_signal_ignored ? SIG_IGN : SIG_DFL);
                                    if (options.prepare) options.prepare();
                                  }};
    child_ = std::make_unique<WatchedChild>(std::move(argv), watched);
    ::close(fds[1]);
    out_ = fds[0];
    const auto asked = std::chrono::steady_clock::now();
    first_line_ = next_line();
    if (first_line_.empty()) {
      // A child that closed its output is most likely ending: let it, within
      // what is left of the limit, so that the account says how it ended.
      const auto left = kGenerousWait - (std::chrono::steady_clock::now() - asked);
      if (left > std::chrono::steady_clock::duration::zero())
        child_->end_within(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      std::cerr << "no first line: " << child_->account() << std::endl;
    }
    if (!options.keep_output) close_output();
  }
  LineReportingChild(const LineReportingChild&) = delete;
  LineReportingChild& operator=(const LineReportingChild&) = delete;
  ~LineReportingChild() {
    child_.reset();
    close_output();
  }

  const std::string& first_line() const { return first_line_; }
  // The child's process id; -1 when there is none or it has been waited for.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // The next line the child prints: empty at its end, once the output is
  // closed, or when none came before the child ended or kGenerousWait passed.
  std::string next_line() {
    std::string text;
    const auto give_up = std::chrono::steady_clock::now() + kGenerousWait;
    while (out_ >= 0) {
      pollfd ready{out_, POLLIN, 0};
      const int n = ::poll(&ready, 1, 50);
      if (n < 0 && errno != EINTR) break;
      if (n > 0) {
        char c;
        const ssize_t got = ::read(out_, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || c == '\n') break;
        text += c;
        continue;
      }
      // Nothing to read: a child that has ended sends nothing more, even
      // when a process it started still holds the pipe open.
      if (n == 0 && (child_->exit_status() || std::chrono::steady_clock::now() > give_up)) break;
    }
    return text;
  }
  // Sends `sig` and returns the exit status (128 + the signal when it died of one).
  int signal_and_wait(int sig) { return child_ ? child_->signal_and_wait(sig) : -1; }
  // signal_and_wait(), for a child that may never end on `sig`: -1 when it
  // has not ended within `limit` (it is then killed outright).
  int signal_and_wait_at_most(int sig, std::chrono::seconds limit) {
    if (!child_) return -1;
    child_->signal(sig);
    if (!child_->end_within(limit)) {
      child_->signal_and_wait(SIGKILL);
      return -1;
    }
    return child_->signal_and_wait(sig);
  }
  // The exit status once the child has ended (128 + the signal when one
  // ended it); nothing while it runs (watched_child.h).
  std::optional<int> exit_status() { return child_ ? child_->exit_status() : std::optional<int>(127); }
  // Whether and how the child ended, and what it wrote to standard error.
  std::string account() { return child_ ? child_->account() : "no child: the pipe could not be made"; }
  // Everything the child wrote to standard error so far.
  std::string standard_error() const { return child_ ? child_->standard_error() : ""; }

 private:
  void close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  int out_ = -1;
  std::unique_ptr<WatchedChild> child_;
  std::string first_line_;
};

}  // namespace qel::testing_support
