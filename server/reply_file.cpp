#include "server/reply_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/errors.h"
#include "server/spool_file.h"

namespace qel::http {

std::shared_ptr<const ReplyFile> ReplyFile::open(const std::string& path, Links links) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refused ? O_NOFOLLOW : 0));
  if (fd < 0) raise_os_error(errno, path);
  struct stat st {};
  const int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error != 0) {
    ::close(fd);
    raise_os_error(error, path);
  }
  return std::shared_ptr<const ReplyFile>(new ReplyFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

std::shared_ptr<const ReplyFile> ReplyFile::copy_of(std::string_view bytes) {
  SpoolFile spool;
  spool.append(bytes);
  return of_spool(std::move(spool));
}

std::shared_ptr<const ReplyFile> ReplyFile::of_spool(SpoolFile&& spool) {
  const std::uint64_t size = spool.size();
  return std::shared_ptr<const ReplyFile>(new ReplyFile(spool.release(), size));
}

ReplyFile::~ReplyFile() { ::close(fd_); }

std::string ReplyFile::read(std::uint64_t offset, std::size_t length) const {
  return read_file_range(fd_, offset, length);
}

}  // namespace qel::http
