// Programs killed outright (SIGKILL) at chosen moments, and the temporary
// files they may leave: for the tests that a killed run strands nothing a
// later run does not remove, and leaves nothing incomplete under a final name.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qel::testing_support {

// The moments after its start at which a run is killed: spread from its
// first steps to well into its work.
inline const std::vector<std::chrono::milliseconds> KILL_MOMENTS = {
    std::chrono::milliseconds(2),   std::chrono::milliseconds(15),  std::chrono::milliseconds(40),
    std::chrono::milliseconds(90),  std::chrono::milliseconds(180), std::chrono::milliseconds(350),
    std::chrono::milliseconds(700), std::chrono::milliseconds(1200)};

// Runs `argv` with TMPDIR set to `tmpdir`, standard input from `stdin_path`
// and its output discarded, and kills it with SIGKILL `after` its start
// unless it has ended by then.
inline void run_killed_after(const std::vector<std::string>& argv, const std::string& tmpdir,
                             std::chrono::milliseconds after, const std::string& cwd = "",
                             const std::string& stdin_path = "/dev/null") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(stdin_path.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + after;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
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
