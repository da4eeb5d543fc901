// Test support: the mount namespace of a test program's own. The main of
// every test program (test_main.cpp) enters one before the first case,
// where the system lets it (as root, or in a user namespace of the test's
// own), so that whatever its cases and their children mount (by mount(2),
// MountedTmpfs, or the mount program) goes with the last process of the
// program however it ends, SIGKILL and CTest's time limit included: a tmpfs
// is released, a loop device mounted with `mount -o loop` (which marks it to
// clear itself) detached. Nothing a test mounts is seen, or stays, in the
// namespace the test program was started in.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qel::testing_support {

struct OwnMountNamespace {
  bool entered = false;
  std::string why_not;  // why there is none (empty once entered)
};

namespace mount_namespace_detail {

inline OwnMountNamespace enter() {
  OwnMountNamespace result;
  const int started_in = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNS) != 0) {
    const int error = errno;
    result.why_not = std::string("cannot make a mount namespace of its own: ") + std::strerror(error);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    // A copy of shared mount points would pass every mount made here back
    // to the namespace it came from: never used to mount.
    const int error = errno;
    result.why_not = std::string("cannot keep the mounts of its own namespace from the one it came from: ") +
                     std::strerror(error);
    if (started_in >= 0) (void)::setns(started_in, CLONE_NEWNS);
  } else {
    result.entered = true;
  }
  if (started_in >= 0) ::close(started_in);
  return result;
}

}  // namespace mount_namespace_detail

// The namespace, entered on the first call: the main calls it while the
// program has one thread, as a namespace made later would hold the calling
// thread (and what it starts) alone. Later calls say what the first found.
inline const OwnMountNamespace& own_mount_namespace() {
  static const OwnMountNamespace entered = mount_namespace_detail::enter();
  return entered;
}

}  // namespace qel::testing_support
