// Test support: a child process whose standard output is a pipe, for the
// servers a test starts that report where they listen on their first line.
// The first line is read before the constructor returns. Unless the test
// asks to keep the output, the pipe is closed right after it, so a child
// that goes on printing is never stopped by a pipe nobody reads. The child
// gets SIGTERM and is waited for when the object goes.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
};

class LineReportingChild {
 public:
  using Options = LineReportingChildOptions;

  // Runs argv[0] (searched in PATH when it has no "/"). When the pipe or the
  // fork fails, there is no child and the first line is empty.
  explicit LineReportingChild(std::vector<std::string> argv, const Options& options = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
      if (options.open_files_soft_limit != 0) {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = options.open_files_soft_limit;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
      }
      ::signal(SIGPIPE, options.pipe_signal_ignored ? SIG_IGN : SIG_DFL);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    first_line_ = next_line();
    if (!options.keep_output) close_output();
  }
  LineReportingChild(const LineReportingChild&) = delete;
  LineReportingChild& operator=(const LineReportingChild&) = delete;
  ~LineReportingChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    close_output();
  }

  const std::string& first_line() const { return first_line_; }
  // The child's process id; -1 when there is none or it has been waited for.
  pid_t pid() const { return pid_; }
  // The next line the child prints (empty at its end, or once the output is closed).
  std::string next_line() {
    std::string text;
    char c;
    while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // Sends `sig` and returns the exit status (128 + the signal when it died of one).
  int signal_and_wait(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // signal_and_wait(), for a child that may never end on `sig`: -1 when it
  // has not ended within `limit` (it is then killed outright).
  int signal_and_wait_at_most(int sig, std::chrono::seconds limit) {
    ::kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string first_line_;
};

}  // namespace qel::testing_support
