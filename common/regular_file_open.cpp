/*
 * Opens the path without blocking, then judges what was actually opened with fstat, so the check
 * and later reads concern one file; on any refusal the descriptor is closed before raising.
 */
#include "common/regular_file_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"

namespace qel {

int open_regular_file(const std::string& path, struct stat& st, LinksAtPath links) {
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == LinksAtPath::refused ? O_NOFOLLOW : 0));
  if (fd < 0) raise_os_error(errno, path);
  // A failed fstat keeps its own errno; a folder becomes EISDIR and any other non-regular kind,
  // such as a FIFO or device, becomes EINVAL.
  const int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error != 0) {
    ::close(fd);
    raise_os_error(error, path);
  }
  return fd;
}

}  // namespace qel
