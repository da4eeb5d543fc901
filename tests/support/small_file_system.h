// Test support: a file system of a few KiB for a child program to fill, as
// a full disk does. In the child, before the program starts, a mount
// namespace of its own in which a folder of the test is a new tmpfs of that
// size: nothing is mounted where the test runs, and nothing stays mounted
// however the child ends. Where the system allows no such namespace or
// mount (no privilege, a container that forbids it) the child ends with
// kNoSmallFileSystem before the program starts, and the test skips.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

namespace qel::testing_support {

// The status of a child in which the file system could not be made.
inline constexpr int kNoSmallFileSystem = 77;

class SmallFileSystem {
 public:
  // `folder` must exist; `bytes` is the size of the file system put there.
  SmallFileSystem(std::string folder, std::size_t bytes)
      : folder_(std::move(folder)), options_("size=" + std::to_string(bytes)) {}

  // In the child (system calls only): the namespace and the mount, or the
  // end of the child with kNoSmallFileSystem.
  void mount_in_child() const noexcept {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kNoSmallFileSystem);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoSmallFileSystem);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options_.c_str()) != 0) ::_exit(kNoSmallFileSystem);
  }

 private:
  std::string folder_;
  std::string options_;
};

}  // namespace qel::testing_support
