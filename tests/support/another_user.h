// Test support: a child run as a user of its own, for the tests of what a
// server does under a limit of processes (`prlimit --nproc`). That limit
// counts every process and thread of the child's real user and binds no
// process of root, so the child must run as another user; and as one no
// other process runs as, so that nothing else counts against its limit.
// Only root can start a child so; elsewhere why_not() says why not.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel::testing_support {

class AnotherUser {
 public:
  AnotherUser() : id_(unused_id()) {}

  // Its user and group id (the same number).
  uid_t id() const { return id_; }

  // Why no child can run as this user here, "" when one can: only root
  // may start one, and the user must reach the built programs and each of
  // `paths` (every folder above them searchable by anyone).
  std::string why_not(const std::vector<std::string>& paths = {}) const {
    if (::geteuid() != 0) return "only root can start a child as another user";
    std::vector<std::string> reached = paths;
    reached.push_back(QEL_TEST_BINARY_DIR);
    for (const std::string& path : reached)
      for (std::filesystem::path folder = std::filesystem::absolute(path).parent_path();;
           folder = folder.parent_path()) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
          return "another user cannot reach " + path + ": " + folder.string() + " is not searchable by anyone";
        if (folder == folder.root_path()) break;
      }
    return "";
  }

  // Gives `path` and everything under it to the user; std::runtime_error
  // naming the errno when it cannot.
  void give(const std::string& path) const {
    take(path);
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) take(entry.path().string());
  }

  // For a child's set-up between fork and exec (system calls only): the
  // user's ids, no supplementary group, at most `processes` processes and
  // threads of the user at once, and SIGTERM still sent to it when its
  // parent goes (the change of user clears that). Ends the child with
  // status 127 and a line on its standard error when it cannot.
  std::function<void()> become(rlim_t processes) const {
    const uid_t id = id_;
    return [id, processes] {
      const pid_t parent = ::getppid();
      const rlimit limit{processes, processes};
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0 ||
          ::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        const char* why = std::strerror(errno);
        for (const char* piece : {"cannot run as another user: ", why, "\n"})
          if (::write(2, piece, std::strlen(piece)) < 0) break;
        ::_exit(127);
      }
      if (::getppid() != parent) ::_exit(127);  // the parent went meanwhile
    };
  }

 private:
  // A number far above the users systems hand out, that no process runs
  // as now (each test program takes its own from its process id).
  static uid_t unused_id() {
    for (uid_t id = 0x70000000u + static_cast<uid_t>(::getpid() % 0x1000000);; ++id)
      if (!runs_as(id)) return id;
  }

  static bool runs_as(uid_t id) {
    DIR* processes = ::opendir("/proc");
    if (!processes) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(processes)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind("Uid:", 0) == 0) {
          found = found || std::strtoul(line.c_str() + 4, nullptr, 10) == id;
          break;
        }
    }
    ::closedir(processes);
    return found;
  }

  void take(const std::string& path) const {
    if (::lchown(path.c_str(), id_, id_) == 0) return;
    const int error = errno;
    throw std::runtime_error("cannot give " + path + " to another user: " + std::strerror(error));
  }

  uid_t id_;
};

}  // namespace qel::testing_support
