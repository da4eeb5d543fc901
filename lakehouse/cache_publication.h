// The record a disk-cache file is published with, kept beside it as
// "<cache file>.published": the key, the file's size and SHA-256, and the
// source it was made from (served_source.h). A cache file is served only
// while its bytes are what its record says and its source is still the
// one in the folder; a file without a record that reads (a damaged one, one
// written by an older gateway, one another key's) is a miss.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lakehouse/served_source.h"

namespace qel {

struct CachePublication {
  std::string key;
  std::uint64_t size = 0;
  std::string digest;  // SHA-256 of the file, 32 bytes
  ServedSource source;

  bool operator==(const CachePublication&) const = default;
};

// The record as the one line of text it is kept as.
std::string publication_text(const CachePublication& publication);

// The record `text` holds, or nothing when it is not one, exactly: every
// member of the version written, of its type (binary fields as lower-case
// hex of even length, a 32-byte digest, a source that is a container or a
// plain file), nested no deeper.
std::optional<CachePublication> publication_from_text(std::string_view text);

// Where the record of the cache file `cache_file` is kept.
std::string publication_path(const std::string& cache_file);

// Writes the record of `cache_file` (complete, through a temporary file,
// readable by the owner only); OSError when the folder cannot take it.
void write_publication(const std::string& cache_file, const CachePublication& publication);

// The record of `cache_file`, or nothing when there is none, it is no
// regular file (never followed through a link, never waited on), another
// user's file, or it does not read as a record of a cacheable source.
std::optional<CachePublication> read_publication(const std::string& cache_file);

// A record as read, and the stamp of the file it was read from (which file,
// its size and times): while the record's file shows that stamp, it still
// says what was read.
struct PublicationRead {
  CachePublication publication;
  FileStamp record;
};
// read_publication(), with the stamp of the record's file as it was read.
std::optional<PublicationRead> read_publication_and_stamp(const std::string& cache_file);
// The stamp of the record of `cache_file` as it stands now (never through a
// link), or nothing when there is no regular file of the user's there.
std::optional<FileStamp> publication_stamp(const std::string& cache_file);

}  // namespace qel
