/*
 * Keeps bytes in a temporary file without a name, held through one descriptor that SpoolFile owns.
 * The constructor falls back on a named scratch file whose name is removed at once. append writes
 * at the counted end, read reads a range, and each failure passes through on_own_files, so it
 * counts as the server's.
 */
#include "server/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "common/interrupts.h"
#include "common/scratch_files.h"
#include "server/server_failure.h"

namespace qel::http {

// A spool file lies in the server's own temporary folder: whatever fails
// there (the folder missing or a file, no room) is the server's failure,
// never its client's.
SpoolFile::SpoolFile() {
  on_own_files([this] {
    const std::string dir = temporary_folder();
    fd_ = open_unnamed_file(dir, O_RDWR, 0600);
    if (fd_ < 0) {
      const ScratchEntry named = create_scratch_file(dir, "qel-spool-", "", 0600, true);
      ::unlink(named.path.c_str());
      // The name is already gone, so nothing is left to remove at exit.
      unregister_cleanup_path(named.path);
      fd_ = named.fd;
    }
  });
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SpoolFile::append(std::string_view bytes) {
  on_own_files([&] { write_at_end(bytes); });
}

void SpoolFile::write_at_end(std::string_view bytes) {
  while (!bytes.empty()) {
    // pwrite at size_ keeps this object's own count as the end, whatever the descriptor's offset.
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "");
    }
    // A write of no bytes would loop forever, so it is taken as a full disk.
    if (n == 0) throw os_error(ENOSPC, "");
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
}

std::string SpoolFile::read(std::uint64_t offset, std::size_t length) const {
  return on_own_files([&] { return read_file_range(fd_, offset, length); });
}

int SpoolFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string read_file_range(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "");
    }
    if (n == 0) throw EndOfData("file ended " + std::to_string(length - done) + " bytes early");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace qel::http
