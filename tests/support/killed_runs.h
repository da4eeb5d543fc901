// Programs killed outright (SIGKILL) at chosen moments, and the temporary
// files they may leave: for the tests that a killed run strands nothing a
// later run does not remove, and leaves nothing incomplete under a final name.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/default_signals.h"
#include "tests/support/watched_child.h"

namespace qel::testing_support {

// The moments after its start at which a run is killed: spread from its
// first steps to well into its work.
inline const std::vector<std::chrono::milliseconds> KILL_MOMENTS = {
    std::chrono::milliseconds(2),   std::chrono::milliseconds(15),  std::chrono::milliseconds(40),
    std::chrono::milliseconds(90),  std::chrono::milliseconds(180), std::chrono::milliseconds(350),
    std::chrono::milliseconds(700), std::chrono::milliseconds(1200)};

// Runs `argv` with TMPDIR set to `tmpdir`, standard input from `stdin_path`
// and its output discarded, each signal at its default action, and kills it
// with SIGKILL `after` its start unless it has ended by then. Throws
// std::runtime_error when it cannot be started or waited for.
inline void run_killed_after(const std::vector<std::string>& argv, const std::string& tmpdir,
                             std::chrono::milliseconds after, const std::string& cwd = "",
                             const std::string& stdin_path = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment is made here: the child of a process with threads may
  // not allocate.
  std::vector<std::string> environment{"TMPDIR=" + tmpdir};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) environment.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    throw std::runtime_error("cannot start " + argv[0] + ": fork: " + std::strerror(error));
  }
  if (pid == 0) {
    end_with_parent(parent);
    const int in = ::open(stdin_path.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    restore_default_signals();
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + after;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got == pid) return;
    if (got < 0 && errno != EINTR) {
      const int error = errno;
      throw std::runtime_error("cannot wait for " + argv[0] + ": " + std::strerror(error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The temporaries in `dir` that a killed run left with a provisional name
// ("~qelnew": where a file system makes no file without a name, a
// temporary has one for an instant before its run holds it by a lock) made
// as old as a later run must find them to remove them: their times set
// back by more than an hour, the time such a leftover waits, so that "the
// next run removes it" is tested as promised, not an instant's luck.
inline void age_provisional_leftovers(const std::string& dir) {
  const timespec past[2] = {{::time(nullptr) - 2 * 3600, 0}, {::time(nullptr) - 2 * 3600, 0}};
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().find("~qelnew") != std::string::npos)
      ::utimensat(AT_FDCWD, it->path().c_str(), past, AT_SYMLINK_NOFOLLOW);
}

// The names in `dir`, sorted (a folder's entries as "name/entry").
inline std::vector<std::string> entries_in(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    found.push_back(std::filesystem::relative(it->path(), dir).string());
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace qel::testing_support
