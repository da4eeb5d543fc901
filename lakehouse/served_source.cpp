// served_source: a stat of the names, a container's trailer and its
// sidecar's digest, each read through a file opened without waiting.
#include "lakehouse/served_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "common/errors.h"
#include "container/constants.h"
#include "container/sha256.h"
#include "lakehouse/cold_tier_gateway.h"
#include "lakehouse/parquet_bridge.h"
#include "server/reply_file.h"

namespace qel {
namespace {

// The pieces an open file is read in.
constexpr std::size_t kPiece = 1 << 20;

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

std::optional<std::string> sha256_of_file(const http::ReplyFile& file) {
  Sha256 digest;
  try {
    for (std::uint64_t at = 0; at < file.size(); at += kPiece)
      digest.update(file.read(at, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file.size() - at))));
  } catch (const Error&) {
    return std::nullopt;
  }
  return digest.digest();
}

bool holds_bytes(const http::ReplyFile& file, const std::string& bytes) {
  if (file.size() != bytes.size()) return false;
  try {
    for (std::uint64_t at = 0; at < file.size(); at += kPiece) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file.size() - at));
      if (file.read(at, n) != std::string_view(bytes).substr(static_cast<std::size_t>(at), n)) return false;
    }
  } catch (const Error&) {
    return false;
  }
  return true;
}

std::optional<SidecarRead> read_sidecar(const http::ReplyFile& file, const std::string& path) {
  SidecarRead read;
  Sha256 digest;
  try {
    for (std::uint64_t at = 0; at < file.size(); at += kPiece) {
      const std::string piece =
          file.read(at, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file.size() - at)));
      digest.update(piece);
      if (read.head.size() < MAX_SIDECAR_BYTES)
        read.head.append(piece, 0, std::min(piece.size(), MAX_SIDECAR_BYTES - read.head.size()));
    }
  } catch (const OSError& e) {
    // A file cut short meanwhile is one that cannot be read.
    if (e.errno_value() != 0) raise_os_error(e.errno_value(), path);
    return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;
  }
  read.digest = digest.digest();
  return read;
}

ServedSource container_source(const http::ReplyFile& container, const std::string& sidecar_digest,
                              std::int64_t time_step_ns) {
  ServedSource source;
  source.kind = ServedSource::Kind::other;
  struct stat st {};
  if (::fstat(container.fd(), &st) != 0) return source;
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(container.size(), INTEG_LEN));
  std::string trailer;
  try {
    trailer = container.read(container.size() - tail, tail);
  } catch (const Error&) {
    return source;
  }
  source.kind = ServedSource::Kind::container;
  source.stamp = file_stamp(st, time_step_ns);
  source.trailer = std::move(trailer);
  source.sidecar_digest = sidecar_digest;
  return source;
}

ServedSource served_source(const std::string& root, const std::string& key, std::int64_t time_step_ns) {
  const std::string plain = root + "/" + key;
  const std::string container = plain + QEL_SUFFIX;
  // A name too long for the file system is one no file has.
  const auto absent = [] { return errno == ENOENT || errno == ENAMETOOLONG; };
  ServedSource source;
  struct stat named {};
  struct stat plain_file {};
  const auto plain_stands = [&] { return ::stat(plain.c_str(), &plain_file) == 0 && S_ISREG(plain_file.st_mode); };
  const auto sidecar_missing = [&] {
    struct stat sidecar {};
    return ::stat((container + ".schema.json").c_str(), &sidecar) != 0 && absent();
  };
  if (::stat(container.c_str(), &named) == 0 || !absent()) {
    if (sidecar_missing() && plain_stands()) {
      source.kind = ServedSource::Kind::plain;
      source.stamp = file_stamp(plain_file, time_step_ns);
      return source;
    }
    const auto file = open_regular(container);
    if (!file) {
      source.kind = ServedSource::Kind::other;
      return source;
    }
    return container_source(*file, sidecar_digest(container + ".schema.json"), time_step_ns);
  }
  if (::stat(plain.c_str(), &named) != 0 && absent()) return source;
  source.kind = ServedSource::Kind::other;
  if (!S_ISREG(named.st_mode)) return source;
  source.kind = ServedSource::Kind::plain;
  source.stamp = file_stamp(named, time_step_ns);
  return source;
}

}  // namespace qel
