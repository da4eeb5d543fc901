#include "table/appendable_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/printed_forms.h"
#include "container/compress.h"
#include "container/sha256.h"
#include "readers/range_reader.h"
#include "table/event_chain.h"
#include "table/manifest_fit.h"

namespace qel::table {
namespace {

using json = nlohmann::ordered_json;

// Anything at all holds the name: a file, a folder, a link (dangling too).
bool path_exists_or_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

json empty_manifest() {
  return json{{"format", TABLE_FORMAT}, {"segments", json::array()}, {"events", json::array()}};
}

// The exclusive lock of one append: flock on the table folder itself, held
// until the object goes away (or the process ends).
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno, dir);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd_);
      throw os_error(e, dir);
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace

std::uint64_t count_rows(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw_os_error(errno, path);
  std::string buf(1 << 20, '\0');
  std::uint64_t rows = 0;
  char last = '\n';
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    for (std::size_t i = 0; i < n; ++i) rows += buf[i] == '\n';
    last = buf[n - 1];
  }
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) throw os_error(EIO, path);
  return rows + (last != '\n');
}

AppendableTable::AppendableTable(std::string dir, std::optional<std::int64_t> row_group, OpenMode mode)
    : dir_(std::move(dir)), row_group_(row_group), mode_(mode) {
  if (mode_ == OpenMode::create) {
    // Nothing to open yet is fine; something that can never be a table is not.
    if (path_exists(dir_) && !is_folder(dir_)) raise_os_error(ENOTDIR, dir_);
    if (path_exists(manifest_path())) manifest();
    return;
  }
  if (!is_folder(dir_)) raise_os_error(path_exists(dir_) ? ENOTDIR : ENOENT, dir_);
  if (!path_exists(manifest_path())) throw InvalidValue("not a table folder (no " + std::string(MANIFEST_NAME) + "): " + dir_);
}

std::string AppendableTable::manifest_path() const { return (std::filesystem::path(dir_) / MANIFEST_NAME).string(); }

json AppendableTable::manifest() const {
  if (mode_ == OpenMode::create && !path_exists(manifest_path())) return empty_manifest();
  const std::string text = read_file(manifest_path());
  json m;
  try {
    m = parse_json(text);
  } catch (const InvalidValue&) {
    m = json::value_t::discarded;
  }
  if (m.is_discarded() || !m.is_object())
    throw InvalidValue("the table manifest is not a JSON object: " + manifest_path());
  return m;
}

std::vector<std::string> AppendableTable::files() const {
  std::vector<std::string> files;
  if (!path_exists(manifest_path())) return files;
  files.push_back(manifest_path());
  const json m = manifest();
  const json segments = m.value("segments", json::array());
  if (!segments.is_array()) return files;
  for (const auto& record : segments)
    if (record.is_object() && record.contains("file") && record["file"].is_string())
      files.push_back((std::filesystem::path(dir_) / record["file"].get<std::string>()).string());
  return files;
}

bool AppendableTable::verify_chain() const {
  const json m = manifest();
  const json events = m.value("events", json::array());
  const json segments = m.value("segments", json::array());
  if (!chain_intact(events) || !segments.is_array()) return false;
  // The appends on record must be the segments listed, one for one.
  std::size_t next = 0;
  for (const auto& event : events) {
    if (!is_append_event(event)) continue;
    if (next >= segments.size() || !segment_matches_event(segments[next], event)) return false;
    ++next;
  }
  return next == segments.size();
}

void AppendableTable::check_appendable() const {
  if (path_exists(manifest_path()))
    check_manifest_fits(manifest(), dir_);
  else if (mode_ == OpenMode::create)
    check_no_unlisted_segments(dir_);
  else
    throw InvalidValue("not a table folder (no " + std::string(MANIFEST_NAME) + "): " + dir_);
}

json AppendableTable::append_csv(const std::string& path) {
  if (mode_ == OpenMode::create) std::filesystem::create_directories(dir_);
  FolderLock lock(dir_);
  // Checked and read again under the lock: another writer may have appended since.
  check_appendable();
  json m = manifest();
  json& segments = m["segments"];
  json& events = m["events"];

  // The first id above the last listed whose file name is free: a segment
  // a killed append sealed but never listed keeps its file.
  std::int64_t id = segments.empty() ? 1 : segments.back()["id"].get<std::int64_t>() + 1;
  while (path_exists_or_link((std::filesystem::path(dir_) / segment_name(id)).string())) ++id;
  const std::string file = segment_name(id);
  const std::string segment_path = (std::filesystem::path(dir_) / file).string();
  std::filesystem::create_directories(std::filesystem::path(dir_) / SEGMENTS_FOLDER);

  CompressOptions options;
  options.keep_queryable = true;
  options.row_group = row_group_;
  options.quiet = true;
  options.new_output_only = true;
  // A later batch goes on where the one before ended: its first line is a
  // row, its rows are the records of the table's width (its first
  // record's), and its columns answer to the table's names. A table read
  // with quoted fields keeps reading them; otherwise quoted fields first met
  // in a later batch are read as the batch shows them.
  if (!segments.empty()) {
    options.header = TableHeader::None;
    const RangeReader first((std::filesystem::path(dir_) / segments.front()["file"].get<std::string>()).string());
    if (first.meta().ncols > 0) options.continues = TableContinuation{first.meta().ncols, first.column_names()};
    if (first.meta().quote_aware) options.quote_aware = true;
  }
  const std::uint64_t rows = count_rows(path);
  compress("qcolumnar", path, segment_path, options);
  try {
    const std::string digest = to_hex(sha256_of_file(segment_path));
    const std::uint64_t bytes = file_size(segment_path);
    const std::string at = utc_time_text(std::time(nullptr));
    segments.push_back(
        json{{"id", id}, {"file", file}, {"sha256", digest}, {"rows", rows}, {"bytes", bytes}, {"sealed_at", at}});
    json event{{"seq", events.size() + 1}, {"kind", "append"}, {"at", at},     {"segment", id},
               {"file", file},             {"sha256", digest},  {"rows", rows}, {"prev", events.empty() ? std::string(GENESIS) : events.back().value("chain", "")}};
    event["chain"] = chain_of(event);
    events.push_back(event);
    JsonStyle readable;
    readable.indent = 1;
    write_file_atomic(manifest_path(), json_text(m, readable) + "\n");
    return json{{"id", id}, {"rows", rows}, {"bytes", bytes}};
  } catch (...) {
    // Not on record: the segment must not outlive the failed append.
    remove_quietly(segment_path);
    throw;
  }
}

}  // namespace qel::table
