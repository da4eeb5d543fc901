// What the gateway serves a name from, as the folder holds it now: the
// container "<name>.qel" with its schema sidecar, or else the plain file of
// the name. A cache entry records the source it was made from and is served
// only while the folder still holds that source, so a table tiered again
// (the container moved aside, a new one made) is never answered with the
// bytes of the old one, by a running gateway or after a restart.
// A tiering puts the container in place before its sidecar, gives the
// sidecar its name only once the container has passed its check, and
// removes the plain file only after both: a container with nothing at its
// sidecar's name beside a plain file of the name is a tiering under way
// (perhaps one whose check fails), and the plain file, whole and the
// user's own, is what is served then.
// Beside it, the reads of an open file that tell its source: its SHA-256,
// whether it holds given bytes, a sidecar read once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/file_trust.h"

namespace qel {
namespace http {
class ReplyFile;
}  // namespace http

struct ServedSource {
  enum class Kind {
    nothing,    // neither the container nor the plain file is there
    container,  // a regular file at "<name>.qel"
    plain,      // no container, a regular file at the name
    other,      // something there that is no regular file, or cannot be read: never cached
  };
  Kind kind = Kind::nothing;
  FileStamp stamp;
  // A container's last bytes: its integrity trailer, the SHA-256 of the
  // table text it holds.
  std::string trailer;
  // The SHA-256 of a container's sidecar (which names the table's columns
  // and types), empty when there is no regular sidecar.
  std::string sidecar_digest;

  bool operator==(const ServedSource&) const = default;
  bool cacheable() const { return kind == Kind::container || kind == Kind::plain; }
};

// The source of `key` in the served folder `root`, the container taking
// precedence as the gateway serves it, but for a container with nothing at
// its sidecar's name beside a regular plain file (then the plain file, see
// above). Opens nothing that could wait (a
// FIFO) and follows links as the gateway's reads do. A file that is there
// but cannot be examined is Kind::other (the conversion then says why); a
// name too long for the file system names nothing. Stamps are read with
// file_stamp's `time_step_ns`.
ServedSource served_source(const std::string& root, const std::string& key, std::int64_t time_step_ns = 1);

// The source a container already open is: its stamp and trailer read
// through `container`, beside the SHA-256 of its sidecar (empty: none).
ServedSource container_source(const http::ReplyFile& container, const std::string& sidecar_digest,
                              std::int64_t time_step_ns = 1);

// The SHA-256 of an open file's bytes (32 bytes), read in pieces; nothing
// when they cannot all be read.
std::optional<std::string> sha256_of_file(const http::ReplyFile& file);

// Whether the open file holds exactly `bytes`, read in pieces (false when
// it cannot be read whole).
bool holds_bytes(const http::ReplyFile& file, const std::string& bytes);

// A sidecar read through its own descriptor, once: its first bytes as the
// bridge parses them (MAX_SIDECAR_BYTES), and the SHA-256 of all of it
// (what a container's source records).
struct SidecarRead {
  std::string head;
  std::string digest;
};
// Nothing when the open sidecar cannot be read whole (cut short as it is
// read); a read that fails underneath (an I/O error) is raised as the
// OSError it is, naming `path`.
std::optional<SidecarRead> read_sidecar(const http::ReplyFile& file, const std::string& path);

}  // namespace qel
