// served_source: a stat of the names, a container's trailer and its
// sidecar's digest, each read through a file opened without waiting.
#include "lakehouse/served_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "common/errors.h"
#include "container/constants.h"
#include "container/sha256.h"
#include "lakehouse/cold_tier_gateway.h"
#include "server/reply_file.h"

namespace qel {
namespace {

// The regular file at `path`, opened without waiting (links followed, as the
// gateway's reads follow them); nothing when it is not there, is no regular
// file or cannot be opened.
std::shared_ptr<const http::ReplyFile> open_regular(const std::string& path) {
  try {
    return http::ReplyFile::open(path);
  } catch (const Error&) {
    return nullptr;
  }
}

// The SHA-256 of a sidecar, empty when there is none or it is no regular
// file that reads whole.
std::string sidecar_digest(const std::string& path) {
  const auto file = open_regular(path);
  return file ? sha256_of_file(*file).value_or("") : "";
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

std::optional<std::string> sha256_of_file(const http::ReplyFile& file) {
  constexpr std::size_t kPiece = 1 << 20;
  Sha256 digest;
  try {
    for (std::uint64_t at = 0; at < file.size(); at += kPiece)
      digest.update(file.read(at, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file.size() - at))));
  } catch (const Error&) {
    return std::nullopt;
  }
  return digest.digest();
}

ServedSource served_source(const std::string& root, const std::string& key) {
  const std::string plain = root + "/" + key;
  const std::string container = plain + QEL_SUFFIX;
  ServedSource source;
  struct stat named {};
  if (::stat(container.c_str(), &named) == 0 || errno != ENOENT) {
    source.kind = ServedSource::Kind::other;
    const auto file = open_regular(container);
    struct stat st {};
    if (!file || ::fstat(file->fd(), &st) != 0) return source;
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), INTEG_LEN));
    std::string trailer;
    try {
      trailer = file->read(file->size() - tail, tail);
    } catch (const Error&) {
      return source;
    }
    source.kind = ServedSource::Kind::container;
    source.stamp = file_stamp(st);
    source.trailer = std::move(trailer);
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
