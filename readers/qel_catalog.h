// The zone-map catalog: one query over many queryable containers (data
// partitioned into files by day or shard). Building it opens each listed
// file once with a RangeReader and keeps a small entry per file (columns,
// row count, per-column bounds from the zone maps, size); a scan first
// skips every file whose entry rules the predicates out, without opening
// it, then scans the others one at a time with range reads.
//
// No file and no reader stays open between calls; a catalog does not change
// after construction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/queryable/query_engine.h"
#include "codecs/queryable/queryable_format.h"

namespace qel {

// Smallest zone minimum and largest zone maximum of a numeric column over
// every row group of a file, as the index gives them (int64 or double).
using ZoneBounds = std::pair<ZoneValue, ZoneValue>;

struct CatalogEntry {
  std::string path;  // as listed: a pattern match or the caller's item
  std::string kind;  // "qcolumnar" or "qjson"
  std::uint64_t ncols = 0;
  std::optional<std::vector<std::string>> names;  // the reader's column_names()
  std::vector<int> coltypes;
  std::uint64_t rows = 0;  // meta nlines
  // Integer and decimal columns whose every row group records both zone
  // bounds (an integer column's groups of no number at all aside); a file
  // without row groups has none.
  std::map<std::int64_t, ZoneBounds> bounds;
  std::uint64_t size = 0;

  // path, kind, ncols, names, coltypes, rows, bounds, size (bounds keyed by
  // the column index as text).
  nlohmann::ordered_json to_json() const;
};

class QELCatalog {
 public:
  // A folder (every "*.qel" in it; the folder's own name is taken
  // literally) or a wildcard pattern; matches are sorted by code point, a
  // pattern that matches nothing gives an empty catalog. Files that are not
  // queryable containers (NotQueryable) are left out silently; any other
  // error of opening or reading a file ends the constructor.
  explicit QELCatalog(const std::string& folder_or_pattern);
  // The listed paths as given, in order, duplicates kept, no existence test.
  explicit QELCatalog(const std::vector<std::string>& files);

  const std::vector<CatalogEntry>& entries() const { return entries_; }

  // Rows of every scanned file, file after file, and the stats
  // files_total, files_scanned, files_skipped, file_bytes_read, total_size,
  // matched, and other_width_records when the scanned files keep records of
  // another width than their table's (no rows). `where` and `select` reach
  // each file's reader unchanged.
  QueryResult scan(const Where& where = {}, const Select& select = std::nullopt) const;

  // files, kind, columns, names (the first entry's), total_rows; empty
  // without entries.
  nlohmann::ordered_json schema() const;

  // A reference against one entry: an integer or a digit text as that
  // integer (no range test), else the first position among its names, else
  // absent (the file has no such column).
  static std::optional<std::int64_t> _idx(const CatalogEntry& entry, const QueryValue& col);

  // False when the entry's columns or bounds rule `where` out. Of several
  // references to one column (a name, its position, its position counted
  // from the end) only the last one's predicate counts, as in a reader.
  static bool _file_can_match(const CatalogEntry& entry, const Where& where);

 private:
  void add_files(const std::vector<std::string>& paths);

  std::vector<CatalogEntry> entries_;
};

// A predicate value as a number: integers and reals as they are; a text
// parsed as a decimal (optional sign, fraction, exponent; inf, infinity and
// nan in any letter case; white space around it ignored) once a text of two
// or more characters that starts with a double quote has lost its first and
// last character; absent for anything else. Never raises.
std::optional<double> _num(const QueryValue& x);

}  // namespace qel
