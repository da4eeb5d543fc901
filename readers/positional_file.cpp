// Positional reads on a read-only descriptor.
#include "readers/positional_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/errors.h"

namespace qel {

// Only the open call can fail before a descriptor exists. After that, any failure closes the
// descriptor before raising, because a destructor never runs for a constructor that throws.
PositionalFile::PositionalFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) raise_os_error(errno, path);
  struct stat st {};
  // A folder can be opened read-only, so fstat is what rejects it, and it is reported as EISDIR.
  // When fstat itself fails, `st` stays zeroed, S_ISDIR is false, and fstat's errno is reported.
  if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close();
    raise_os_error(e, path);
  }
}

PositionalFile::~PositionalFile() { close(); }

void PositionalFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string PositionalFile::read_at(u128 position, u128 length) const {
  if (fd_ < 0) throw InvalidValue("I/O operation on closed file " + path_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw_os_error(errno, path_);
  // The size is taken afresh on every call, so a file that grew or shrank since the last read is
  // seen as it is now. The buffer is min(length, size - position): size 100, position 90, length
  // 50 gives 10 bytes.
  const u128 size = st.st_size > 0 ? static_cast<u128>(st.st_size) : 0;
  if (position >= size || length == 0) return {};
  const u128 available = size - position;
  std::string out(static_cast<std::size_t>(length < available ? length : available), '\0');
  std::size_t got = 0;
  // Reads retry on EINTR. They stop early when pread returns 0 (the file shrank after fstat), and
  // the string is cut to what arrived.
  while (got < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(position + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path_);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace qel
