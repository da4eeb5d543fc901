// A small tmpfs mounted on a scratch folder while an object lives: a file
// system that refuses writes past its size (ENOSPC), for tests of a full
// $TMPDIR or output folder. Mounting takes privileges CI may not grant, so
// the object says whether it worked and why not, for the test to skip
// itself (never to pass) where it cannot be made.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "tests/support/scratch_dir.h"

namespace qel::testing_support {

class MountedTmpfs {
 public:
  // A tmpfs of `bytes` (rounded up to whole pages by the system), open to
  // every user as /tmp is.
  explicit MountedTmpfs(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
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
