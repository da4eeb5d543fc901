/*
 * Opens, creating it if missing, the lock file beside the ledger and takes an exclusive flock that
 * does not wait. The lock lasts as long as the object and is released when the destructor closes
 * the descriptor.
 */
#include "agents/delta_table_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agents/delta_qel.h"
#include "common/errors.h"
#include "common/printed_forms.h"

namespace qel::delta {

TableLock::TableLock(const std::string& table_path) {
  const std::string path = (std::filesystem::path(absolute_path(table_path)) / std::string(LOCK_NAME)).string();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) raise_os_error(errno, path);
  // A signal that interrupts flock is retried. On any other failure the descriptor is closed here,
  // because a constructor that throws never runs the destructor.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK)
      throw OSError("another delta_qel run is working on this table (it holds " + repr_text(path) +
                        "); nothing done, try again when it has ended",
                    error);
    raise_os_error(error, path);
  }
}

TableLock::~TableLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qel::delta
