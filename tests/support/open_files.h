// Test support: the files a process holds open in a folder, named there or
// not, read from /proc/PID/fd: for the tests that a working file lies in the
// folder it should while it has no name there, and goes with its owner.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::testing_support {

// What /proc/PID/fd shows for the files that `pid` (this process when 0)
// holds open directly in `folder` ("/tmp/x/#1234 (deleted)" for one without a
// name: each file shows apart), each once however many descriptors hold it,
// sorted; empty when the process is gone.
inline std::vector<std::string> open_files_in(const std::string& folder, pid_t pid = 0) {
  char real[PATH_MAX];
  const std::string where = ::realpath(folder.c_str(), real) ? std::string(real) : folder;
  const std::string descriptors = "/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/fd";
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(descriptors, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(it->path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<std::size_t>(n));
    if (text.rfind(where + "/", 0) == 0 && text.find('/', where.size() + 1) == std::string::npos) found.push_back(text);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// Whether what open_files_in shows is a file that has no name (made
// without one, or whose name is gone).
inline bool has_no_name(const std::string& shown) {
  const std::string deleted = " (deleted)";
  return shown.size() > deleted.size() && shown.compare(shown.size() - deleted.size(), deleted.size(), deleted) == 0;
}

}  // namespace qel::testing_support
