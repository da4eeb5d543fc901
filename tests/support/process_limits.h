// Test support: the resource limits of a running process, read from
// /proc/PID/limits, for tests of what a server sets for itself at start;
// its limit of open files lowered, for tests of what a process does when it
// can have no more descriptors; how many threads it runs; and its address
// space bounded to what it maps and a room more, for tests of what it does
// within that room.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/process_memory.h"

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

// The lowest descriptor number a running process does not hold (the next
// one it gets), from /proc/PID/fd; -1 when that cannot be read.
inline int lowest_free_descriptor(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  std::set<int> held;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') held.insert(std::atoi(entry->d_name));
  ::closedir(dir);
  int lowest = 0;
  while (held.count(lowest)) ++lowest;
  return lowest;
}

// How many threads the running process `pid` has (its /proc/PID/task
// entries); -1 when that cannot be read.
inline int thread_count(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return -1;
  int threads = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++threads;
  ::closedir(dir);
  return threads;
}

// Lowers both limits of open files of the running process `pid` (a child of
// the test's) so that it can open `more` descriptors beyond those it holds
// now, and no other; never above the hard limit it has (raising one takes a
// privilege: where the process holds more than when its limit was last
// lowered, it is left fewer); false when that cannot be done.
inline bool leave_descriptors(pid_t pid, int more) {
  const int lowest = lowest_free_descriptor(pid);
  rlimit now{};
  if (lowest < 0 || ::prlimit(pid, RLIMIT_NOFILE, nullptr, &now) != 0) return false;
  rlim_t wanted = static_cast<rlim_t>(lowest + more);
  if (now.rlim_max != RLIM_INFINITY && wanted > now.rlim_max) wanted = now.rlim_max;
  const rlimit limit{wanted, wanted};
  return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// The soft limit of the address space of the running process `pid` (a child
// of the test's) set to what it maps now and `room` more (RLIM_INFINITY:
// none), its hard limit left as it is; false when that cannot be done.
inline bool leave_address_space(pid_t pid, rlim_t room) {
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  if (::prlimit(pid, RLIMIT_AS, nullptr, &limit) != 0) return false;
  if (room == RLIM_INFINITY) {
    limit.rlim_cur = limit.rlim_max;
  } else {
    const std::optional<long> mapped = process_status_kib(pid, "VmSize");
    if (!mapped) return false;
    limit.rlim_cur = (static_cast<rlim_t>(*mapped) << 10) + room;
  }
  return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

// The soft limit of open files of this process lowered to its lowest free
// descriptor while the object lives: no new descriptor can be had. ok()
// says whether it could be lowered.
class DescriptorsSpent {
 public:
  DescriptorsSpent() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    rlimit spent = before_;
    spent.rlim_cur = static_cast<rlim_t>(lowest_free);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &spent) == 0;
  }
  DescriptorsSpent(const DescriptorsSpent&) = delete;
  DescriptorsSpent& operator=(const DescriptorsSpent&) = delete;
  ~DescriptorsSpent() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit before_{};
  bool ok_ = false;
};

}  // namespace qel::testing_support
