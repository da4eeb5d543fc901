// Runs a built program as a child process for end-to-end tests and captures
// its standard output, standard error and exit status separately.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/task_pool.h"
#include "tests/support/default_signals.h"
#include "tests/support/run_status.h"
#include "tests/support/watched_child.h"

namespace qel::testing_support {

struct ProgramResult {
  RunStatus status;  // exit status, or 128 + signal; printed with the end of `err`
  std::string out;
  std::string err;
  std::uint64_t peak_rss_kb = 0;  // the child's peak resident memory (ru_maxrss)
};

inline std::string qel_program() { return std::string(QEL_TEST_BINARY_DIR) + "/bin/qel"; }

inline std::string slurp_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for the child `pid` to end, at most `limit` (it is then killed), and
// returns its wait status and resource use. Throws std::runtime_error when
// it cannot be waited for (it is no child of this process, or another wait
// took it, as when SIGCHLD is ignored) or did not end within `limit`.
inline int wait_for_run(pid_t pid, const std::string& name, struct rusage* usage,
                        std::chrono::milliseconds limit = kGenerousWait) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int wstatus = 0;
    const pid_t got = ::wait4(pid, &wstatus, WNOHANG, usage);
    if (got == pid) return wstatus;
    if (got < 0 && errno != EINTR) {
      const int error = errno;
      throw std::runtime_error("cannot wait for " + name + ": " + std::strerror(error));
    }
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      while (::wait4(pid, &wstatus, 0, usage) < 0 && errno == EINTR) {
      }
      throw std::runtime_error(name + " did not end within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                               " s and was killed");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

// Runs `argv` (argv[0] is the program path) as a child with its standard
// output and error captured apart, each signal at its default action and
// none blocked (default_signals.h). In the child, `prepare` runs after those
// are in place and before the program starts (system calls only: the child
// of a process with threads may not allocate); in the parent,
// `while_running` runs once the child started, before it is waited for.
// Throws std::runtime_error when the child cannot be started or waited for,
// or outlasts kGenerousWait (it is killed then): a test never takes another
// process's status, or none, for its program's.
inline ProgramResult run_captured(const std::vector<std::string>& argv, const std::function<void()>& prepare,
                                  const std::function<void()>& while_running) {
  // Files in memory: nothing is left in any folder, and a full TMPDIR (a
  // case some tests make) takes nothing from the capture.
  const int out_fd = memory_file("captured-standard-output");
  const int err_fd = memory_file("captured-standard-error");
  struct Closed {
    int fds[2];
    ~Closed() {
      for (int fd : fds) ::close(fd);
    }
  } closed{{out_fd, err_fd}};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string name = argv.empty() ? "" : argv[0];
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    throw std::runtime_error("cannot start " + name + ": fork: " + std::strerror(error));
  }
  if (pid == 0) {
    end_with_parent(parent);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    restore_default_signals();
    prepare();
    execv(args[0], args.data());
    _exit(127);
  }
  try {
    while_running();
  } catch (...) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw;
  }
  ProgramResult result;
  struct rusage usage {};
  const int wstatus = wait_for_run(pid, name, &usage);
  result.err = whole_file_at(err_fd);
  result.status = RunStatus(exit_status_of(wstatus), result.err);
  result.peak_rss_kb = static_cast<std::uint64_t>(usage.ru_maxrss);
  result.out = whole_file_at(out_fd);
  return result;
}

// `cwd` empty keeps the current folder. A non-zero `address_space_limit`
// caps the child's memory (RLIMIT_AS, bytes).
inline ProgramResult run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                                 const std::string& stdin_data = "", std::uint64_t address_space_limit = 0) {
  const int in_fd = memory_file("standard-input");
  for (std::size_t at = 0; at < stdin_data.size();) {
    const ssize_t n = ::write(in_fd, stdin_data.data() + at, stdin_data.size() - at);
    if (n <= 0) throw std::runtime_error("cannot keep the standard input of " + argv[0]);
    at += static_cast<std::size_t>(n);
  }
  ::lseek(in_fd, 0, SEEK_SET);
  const struct rlimit cap {address_space_limit, address_space_limit};
  ProgramResult result = run_captured(
      argv,
      [&] {
        dup2(in_fd, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        if (address_space_limit && setrlimit(RLIMIT_AS, &cap) != 0) _exit(127);
      },
      [] {});
  ::close(in_fd);
  return result;
}

// Runs `body` in a forked child whose address space may grow by at most
// `extra` bytes past what it holds at the fork (RLIMIT_AS); true when the
// child ended normally and `body` returned true. Pooled work runs inline in
// the child: the pool's workers stayed behind in this process, and a lock one
// of them held at the fork would never be released there.
inline bool passes_in_capped_child(const std::function<bool()>& body, std::uint64_t extra) {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const std::uint64_t limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + extra;
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    throw std::runtime_error(std::string("cannot start a capped child: fork: ") + std::strerror(error));
  }
  if (pid == 0) {
    const struct rlimit cap {limit, limit};
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(127);
    TaskPool inline_jobs(1);
    const TaskPool::SharedOverride no_workers(inline_jobs);
    bool passed = false;
    try {
      passed = body();
    } catch (...) {
    }
    _exit(passed ? 0 : 1);
  }
  struct rusage usage {};
  const int wstatus = wait_for_run(pid, "a capped child", &usage);
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

// Runs `argv` with its standard input on a pipe that `feed` fills: called
// again and again for the next piece until it returns false, then the pipe
// is closed. The child's output is captured as run_program's is.
inline ProgramResult run_program_fed(const std::vector<std::string>& argv,
                                     const std::function<bool(std::string&)>& feed) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int error = errno;
    throw std::runtime_error("cannot make the standard input of " + argv[0] + ": " + std::strerror(error));
  }
  // Closed on every way out: a failed start, a feed that throws.
  struct Ends {
    int fds[2];
    void close(int which) {
      if (fds[which] >= 0) ::close(fds[which]);
      fds[which] = -1;
    }
    ~Ends() {
      close(0);
      close(1);
    }
  } ends{{pipe_fds[0], pipe_fds[1]}};
  const auto prepare = [&] { dup2(pipe_fds[0], 0); };
  const auto fill = [&] {
    ends.close(0);
    // A child that stops reading ends the feed.
    struct PipeSignalIgnored {
      void (*previous)(int) = ::signal(SIGPIPE, SIG_IGN);
      ~PipeSignalIgnored() { ::signal(SIGPIPE, previous); }
    } ignored;
    std::string piece;
    bool open = true;
    while (open && feed(piece)) {
      for (std::size_t at = 0; at < piece.size();) {
        const ssize_t n = ::write(pipe_fds[1], piece.data() + at, piece.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          open = false;  // the child stopped reading
          break;
        }
        at += static_cast<std::size_t>(n);
      }
      piece.clear();
    }
    ends.close(1);
  };
  return run_captured(argv, prepare, fill);
}

inline ProgramResult run_qel(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv{qel_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, cwd);
}

}  // namespace qel::testing_support
