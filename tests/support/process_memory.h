// Test support: how much memory a running process holds, read from
// /proc/PID/status, for tests that bound what a peer can make a server hold
// (compared against a figure read earlier, never against time).
#pragma once

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>

namespace qel::testing_support {

// A "Name:   1234 kB" line of /proc/PID/status, in KiB; nothing when the
// process or the line is not there.
inline std::optional<long> process_status_kib(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return std::nullopt;
}

// Resident memory now, and the most it has been since the process started.
inline std::optional<long> resident_kib(pid_t pid) { return process_status_kib(pid, "VmRSS"); }
inline std::optional<long> peak_resident_kib(pid_t pid) { return process_status_kib(pid, "VmHWM"); }

}  // namespace qel::testing_support
