// An append-only table kept in one folder: sealed segments (each a whole,
// queryable qcolumnar container with its integrity trailer), a manifest that
// lists them with their SHA-256 digests and row counts, and a hash-chained
// history of the appends.
//
// Folder layout:
//   manifest.json             {"format", "segments": [...], "events": [...]}
//   segments/000001.qel ...   one container per sealed batch
// A segment record is {"id", "file" (relative to the folder), "sha256" (hex of
// the whole segment file), "rows", "bytes", "sealed_at"}; an event record is
// {"seq", "kind": "append", "at", "segment", "file", "sha256", "rows",
// "prev", "chain"} (see event_chain.h).
//
// Appends hold an exclusive lock on the folder (flock on the folder itself, so
// no lock file exists) and replace the manifest atomically, so readers, which
// take no lock, always see a whole manifest. Opening writes nothing. A sealed
// segment is never replaced: an append refuses a folder whose manifest does
// not fit it (or that holds segments but no manifest), and a new segment
// takes the first free id above the last one listed, its file created only
// under a name nothing holds (a segment left unlisted by a killed append
// keeps its file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::table {

inline constexpr const char* MANIFEST_NAME = "manifest.json";
inline constexpr const char* SEGMENTS_FOLDER = "segments";
inline constexpr const char* TABLE_FORMAT = "qel_table/1";

// How a table folder is opened: `existing` needs its manifest; `create` also
// accepts a folder (or a path) without one, which the first append writes.
enum class OpenMode { existing, create };

class AppendableTable {
 public:
  // Checks that `dir` holds a table (InvalidValue when it has no manifest,
  // OSError when the folder is missing) unless `mode` is create. Writes
  // nothing. `row_group` is handed to the segments' codec; absent: its default.
  explicit AppendableTable(std::string dir, std::optional<std::int64_t> row_group = std::nullopt,
                           OpenMode mode = OpenMode::existing);

  const std::string& dir() const { return dir_; }

  // Refuses (InvalidValue) a folder an append must not touch: a manifest
  // that does not fit the folder, or segments without a manifest.
  void check_appendable() const;

  // Seals the file's bytes as one new segment and records it. The first
  // segment is read as any table is (its first line may be the header);
  // a later segment carries the table on: its first line is never taken for
  // a header, its rows are the records as wide as the table's first record,
  // its columns answer to the first segment's names, and its quoted fields
  // are read when the first segment's were, else as its own bytes show
  // them. The manifest's "rows" counts the file's lines. Returns
  // {"id", "rows", "bytes"} ("bytes": the segment file's size). On failure
  // nothing is recorded and no new segment file remains.
  nlohmann::ordered_json append_csv(const std::string& path);

  // The manifest as stored now (an unwritten table: no segments, no events).
  nlohmann::ordered_json manifest() const;

  // The files a reader of the table reads, as paths under dir(): the
  // manifest and every segment it lists (none for a table not written yet).
  std::vector<std::string> files() const;

  // Recomputes the event chain, and checks that the append events record
  // exactly the segments the manifest lists, in order, agreeing on every
  // member a segment record shares with its event.
  bool verify_chain() const;

 private:
  std::string manifest_path() const;

  std::string dir_;
  std::optional<std::int64_t> row_group_;
  OpenMode mode_;
};

// The number of rows of a batch: its line feeds, plus one for a last line
// without a line feed.
std::uint64_t count_rows(const std::string& path);

}  // namespace qel::table
