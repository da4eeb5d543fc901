// served_source: a stat of the names, a container's trailer and its
// sidecar's digest, each read through a descriptor that never waits.
#include "lakehouse/served_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "container/constants.h"
#include "container/sha256.h"
#include "lakehouse/cold_tier_gateway.h"

namespace qel {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// `length` bytes from `offset`, or nothing when they cannot all be read.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The file at `path` opened for reading without waiting (a FIFO opens at
// once and is then refused as no regular file), with its stat.
std::optional<struct stat> open_regular(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// The SHA-256 of a sidecar, empty when there is none or it is no regular
// file that reads whole.
std::string sidecar_digest(const std::string& path) {
  int fd = -1;
  const std::optional<struct stat> st = open_regular(path, fd);
  const Descriptor held(fd);
  if (!st) return "";
  Sha256 digest;
  constexpr std::size_t kPiece = 1 << 16;
  for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(st->st_size); at += kPiece) {
    const auto piece = read_at(fd, at, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, st->st_size - at)));
    if (!piece) return "";
    digest.update(*piece);
  }
  return digest.digest();
}

}  // namespace

FileStamp file_stamp(const struct stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

ServedSource served_source(const std::string& root, const std::string& key) {
  const std::string plain = root + "/" + key;
  const std::string container = plain + QEL_SUFFIX;
  ServedSource source;
  struct stat named {};
  if (::stat(container.c_str(), &named) == 0 || errno != ENOENT) {
    source.kind = ServedSource::Kind::other;
    int fd = -1;
    const std::optional<struct stat> st = open_regular(container, fd);
    const Descriptor held(fd);
    if (!st) return source;
    const auto size = static_cast<std::uint64_t>(st->st_size);
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, INTEG_LEN));
    const std::optional<std::string> trailer = read_at(fd, size - tail, tail);
    if (!trailer) return source;
    source.kind = ServedSource::Kind::container;
    source.stamp = file_stamp(*st);
    source.trailer = *trailer;
    source.sidecar_digest = sidecar_digest(container + ".schema.json");
    return source;
  }
  if (::stat(plain.c_str(), &named) != 0 && errno == ENOENT) return source;
  source.kind = ServedSource::Kind::other;
  if (!S_ISREG(named.st_mode)) return source;
  source.kind = ServedSource::Kind::plain;
  source.stamp = file_stamp(named);
  return source;
}

}  // namespace qel
