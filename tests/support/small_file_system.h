// Test support: small file systems that fill, as a full disk does, for
// tests of a full $TMPDIR or output folder. Mounting takes privileges CI may
// not grant: where it cannot be done, the test skips itself (never passes).
//  - SmallFileSystem, for one child program: in the child, before the
//    program starts, a mount namespace of its own in which a folder of the
//    test is a new tmpfs of that size; nothing is mounted where the test
//    runs, and nothing stays mounted however the child ends. Where the
//    system allows no such namespace or mount the child ends with
//    kNoSmallFileSystem before the program starts.
//  - MountedTmpfs, for a test whose server or children (started by other
//    helpers) all write there: a tmpfs mounted on a scratch folder while the
//    object lives, with mounted() and why_not(), in the test program's own
//    mount namespace (mount_namespace.h), so that it goes with the program
//    also when the program is killed; never where the program has none.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "tests/support/mount_namespace.h"
#include "tests/support/scratch_dir.h"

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

// A tmpfs mounted on a scratch folder while the object lives: writes past
// its size fail with ENOSPC.
class MountedTmpfs {
 public:
  // A tmpfs of `bytes` (rounded up to whole pages by the system), open to
  // every user as /tmp is.
  explicit MountedTmpfs(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
    if (const OwnMountNamespace& own = own_mount_namespace(); !own.entered) {
      why_not_ = "no mount namespace of the test program's own, whose end would release the mount: " + own.why_not;
    } else if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      const int error = errno;
      why_not_ = "cannot mount a tmpfs on " + folder_.path() + ": " + std::strerror(error);
    }
  }
  MountedTmpfs(const MountedTmpfs&) = delete;
  MountedTmpfs& operator=(const MountedTmpfs&) = delete;
  // Detached even while a process still holds a file there, so the folder
  // always goes.
  ~MountedTmpfs() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  // Why it could not be mounted (empty once it is).
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return folder_.path(); }

 private:
  ScratchDir folder_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace qel::testing_support
