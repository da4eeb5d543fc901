// A file opened read-only and read by position (pread), with no buffering and
// no read-ahead of its own: every read asks the system for exactly the bytes
// the caller names, so the reads a query makes are the reads it needs.
#pragma once

#include <cstdint>
#include <string>

#include "core/varint.h"

namespace qel {

class PositionalFile {
 public:
  // Opens `path` for reading; the file system's error (OSError) when it
  // cannot be opened, and for a folder.
  explicit PositionalFile(const std::string& path);
  PositionalFile(const PositionalFile&) = delete;
  PositionalFile& operator=(const PositionalFile&) = delete;
  ~PositionalFile();

  // Up to `length` bytes at `position`: fewer where the file ends, none at or
  // past its end. The buffer is never larger than what the file holds from
  // `position`. A closed file raises InvalidValue.
  std::string read_at(u128 position, u128 length) const;

  void close() noexcept;
  bool is_open() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace qel
