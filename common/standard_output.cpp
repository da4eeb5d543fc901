// Which path is standard output, and std::cout sent to standard error.
#include "common/standard_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

namespace qel {

bool names_standard_output(const std::string& path) {
  if (path.empty()) return false;
  struct stat target {}, out {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::stat(path.c_str(), &target) != 0) return false;
  return target.st_dev == out.st_dev && target.st_ino == out.st_ino;
}

MessagesToStandardError::MessagesToStandardError(const std::vector<std::string>& outputs) {
  for (const std::string& path : outputs) {
    if (!names_standard_output(path)) continue;
    // What is already printed stays ahead of the output.
    std::cout.flush();
    saved_ = std::cout.rdbuf(std::cerr.rdbuf());
    return;
  }
}

MessagesToStandardError::~MessagesToStandardError() {
  if (!saved_) return;
  try {
    std::cout.flush();
  } catch (...) {
  }
  std::cout.rdbuf(saved_);
}

}  // namespace qel
