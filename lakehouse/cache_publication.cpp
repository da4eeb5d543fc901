// The publication record as one line of JSON: binary fields (the key, which
// is any bytes of a request target, and the digests) in hex, stamps as
// integers. Read back strictly: anything else than what is written here is
// no record.
#include "lakehouse/cache_publication.h"

#include <sys/stat.h>
#include <unistd.h>

#include <type_traits>
#include <utility>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/printed_forms.h"
#include "server/reply_file.h"

namespace qel {
namespace {

// The version every record is written with: publication_from_text takes no other, so a record of
// any other version reads as no record, and its cache file is a miss.
constexpr int kVersion = 1;
// The members publication_text writes are version, key, size, sha256, source, device, inode,
// source_size, modified_ns, changed_ns, trailer and sidecar_sha256, which is twelve. A parsed
// object with any other count is refused, so an extra member is never passed over.
constexpr std::size_t kMembers = 12;
// A record is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Any kind but container is written as "plain"; publication_from_text reads back only these two
// words.
std::string kind_name(ServedSource::Kind kind) { return kind == ServedSource::Kind::container ? "container" : "plain"; }

// The file at `path` if it is a regular file of the process's own user
// (never followed through a link, never waited on) of at most
// kMaxRecordBytes that reads whole, with its stamp as it was opened.
std::optional<std::pair<std::string, FileStamp>> read_small_regular_file(const std::string& path) {
  try {
    // Any Error of the open, the read or the stamp below gives nothing, so a missing record and an
    // unreadable one look the same to callers.
    const auto file = http::ReplyFile::open(path, http::ReplyFile::Links::refused);
    struct stat st {};
    // fstat goes through the open descriptor, so the owner and size tested are those of the very
    // file that is read, whatever the name holds meanwhile.
    if (::fstat(file->fd(), &st) != 0 || st.st_uid != ::geteuid() || file->size() > kMaxRecordBytes)
      return std::nullopt;
    // The text and the stamp come from the same open file, so the stamp tells which file, at which
    // size and times, the record was read from.
    return std::pair(file->read(0, static_cast<std::size_t>(file->size())), file_stamp(st));
  } catch (const Error&) {
    return std::nullopt;
  }
}

template <class T>
std::optional<T> member(const nlohmann::ordered_json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!found->is_string()) return std::nullopt;
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!found->is_number_unsigned()) return std::nullopt;
  } else {
    if (!found->is_number_integer()) return std::nullopt;
  }
  return found->get<T>();
}

// Hex text of even length back to bytes, or nothing.
std::optional<std::string> bytes_of_hex(const std::optional<std::string>& hex) {
  // Odd lengths such as "abc" are refused first; then only lower-case digits pass, so "AB" is no
  // record. An empty string passes as zero bytes.
  if (!hex || hex->size() % 2 != 0) return std::nullopt;
  for (const char c : *hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return from_hex(*hex);
}

}  // namespace

// ordered_json keeps members in the order they are set, so one publication always gives the same
// text; the newline ends its one line.
std::string publication_text(const CachePublication& publication) {
  const ServedSource& source = publication.source;
  nlohmann::ordered_json record;
  record["version"] = kVersion;
  record["key"] = to_hex(publication.key);
  record["size"] = publication.size;
  record["sha256"] = to_hex(publication.digest);
  record["source"] = kind_name(source.kind);
  record["device"] = source.stamp.device;
  record["inode"] = source.stamp.inode;
  record["source_size"] = source.stamp.size;
  record["modified_ns"] = source.stamp.modified_ns;
  record["changed_ns"] = source.stamp.changed_ns;
  record["trailer"] = to_hex(source.trailer);
  record["sidecar_sha256"] = to_hex(source.sidecar_digest);
  return json_text(record) + "\n";
}

std::optional<CachePublication> publication_from_text(std::string_view text) {
  nlohmann::ordered_json record;
  try {
    record = parse_json(text, 1);
  } catch (const Error&) {
    return std::nullopt;
  }
  // A missing version compares as an empty optional against kVersion and is refused too.
  if (!record.is_object() || record.size() != kMembers || member<std::int64_t>(record, "version") != kVersion)
    return std::nullopt;
  CachePublication publication;
  const auto key = bytes_of_hex(member<std::string>(record, "key"));
  const auto size = member<std::uint64_t>(record, "size");
  const auto digest = bytes_of_hex(member<std::string>(record, "sha256"));
  const auto kind = member<std::string>(record, "source");
  const auto device = member<std::uint64_t>(record, "device");
  const auto inode = member<std::uint64_t>(record, "inode");
  const auto source_size = member<std::uint64_t>(record, "source_size");
  const auto modified = member<std::int64_t>(record, "modified_ns");
  const auto changed = member<std::int64_t>(record, "changed_ns");
  const auto trailer = bytes_of_hex(member<std::string>(record, "trailer"));
  const auto sidecar = bytes_of_hex(member<std::string>(record, "sidecar_sha256"));
  // Only the digest's length is checked: the key, trailer and sidecar digest may be of any length,
  // empty included.
  if (!key || !size || !digest || digest->size() != 32 || !kind || !device || !inode || !source_size || !modified ||
      !changed || !trailer || !sidecar)
    return std::nullopt;
  if (*kind == "container") {
    publication.source.kind = ServedSource::Kind::container;
  } else if (*kind == "plain") {
    publication.source.kind = ServedSource::Kind::plain;
  } else {
    return std::nullopt;
  }
  publication.key = *key;
  publication.size = *size;
  publication.digest = *digest;
  // FileStamp is built by position: device, inode, size, modified, changed.
  publication.source.stamp = FileStamp{*device, *inode, *source_size, *modified, *changed};
  publication.source.trailer = *trailer;
  publication.source.sidecar_digest = *sidecar;
  return publication;
}

std::string publication_path(const std::string& cache_file) { return cache_file + ".published"; }

void write_publication(const std::string& cache_file, const CachePublication& publication) {
  // The mode is set before anything is written, and commit puts the whole record in place at once,
  // so a reader finds the old record or the new one, never part of one.
  AtomicOutput out(publication_path(cache_file));
  out.set_mode(0600);
  out.write(publication_text(publication));
  out.commit();
}

std::optional<CachePublication> read_publication(const std::string& cache_file) {
  std::optional<PublicationRead> read = read_publication_and_stamp(cache_file);
  if (!read) return std::nullopt;
  return std::move(read->publication);
}

std::optional<PublicationRead> read_publication_and_stamp(const std::string& cache_file) {
  // Records larger than kMaxRecordBytes, links and other users' files give nothing here before any
  // parsing.
  const auto file = read_small_regular_file(publication_path(cache_file));
  if (!file) return std::nullopt;
  std::optional<CachePublication> publication = publication_from_text(file->first);
  if (!publication) return std::nullopt;
  return PublicationRead{std::move(*publication), file->second};
}

std::optional<FileStamp> publication_stamp(const std::string& cache_file) {
  // lstat, so a link at the record's path gives nothing, never its target's stamp. Nothing is read
  // or parsed: disk_hit compares this stamp with the one a finding was made from, and reads the
  // record again only when they differ.
  struct stat st {};
  if (::lstat(publication_path(cache_file).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  return file_stamp(st);
}

}  // namespace qel
