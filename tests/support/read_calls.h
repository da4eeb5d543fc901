// Test support: how many read calls this process has made (read, pread and
// their kin, on every thread), from /proc/self/io, for tests of how often a
// piece of work reads a file (compared with the count of another piece of
// work, never against time).
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace qel::testing_support {

// The "syscr" line of /proc/self/io; nothing where the kernel keeps no such
// count (or /proc is not there).
inline std::optional<std::uint64_t> read_calls() {
  std::ifstream io("/proc/self/io");
  std::string line;
  while (std::getline(io, line))
    if (line.rfind("syscr:", 0) == 0) return std::stoull(line.substr(6));
  return std::nullopt;
}

}  // namespace qel::testing_support
