// Test support: the resource limits of a running process, read from
// /proc/PID/limits, for tests of what a server sets for itself at start.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qel::testing_support {

// The soft and hard limits of open files of a running process, as its
// /proc/PID/limits shows them ("Max open files  1024  4096  files" gives
// "1024 4096"); empty when the process or the line is not there.
inline std::string open_files_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream words(line.substr(14));
      std::string soft, hard;
      words >> soft >> hard;
      return soft + " " + hard;
    }
  return "";
}

}  // namespace qel::testing_support
