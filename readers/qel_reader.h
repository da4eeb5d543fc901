// The in-memory reader of one queryable container (qcolumnar or qjson): the
// whole file is read and every stream decoded once; schema, column names,
// name resolution, zone-map facts and queries are answered from memory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/stream_map.h"
#include "codecs/queryable/query_engine.h"
#include "codecs/queryable/queryable_format.h"
#include "codecs/qcolumnar/queryable_columnar.h"
#include "codecs/qjson/queryable_json.h"
#include "readers/column_reference.h"

namespace qel {

// Smallest zone minimum and largest zone maximum of an integer column; a
// side is absent when no row group records it.
struct ColumnBounds {
  std::optional<std::int64_t> lo;
  std::optional<std::int64_t> hi;
};

class QELReader {
 public:
  // Reads and decodes the container at `path`. A file that is not a
  // qcolumnar or qjson whole-file container raises NotQueryable; an
  // unreadable file raises the file system's OSError; a damaged stream table
  // or meta/index stream raises the codec's QELError. The integrity trailer
  // is not read, so a file whose trailer was cut still opens.
  explicit QELReader(const std::string& path);
  // The same for the container's bytes, read by the caller as it sees fit
  // (a server bounds what it reads of a path its client named); `path`
  // names the container in messages and path().
  QELReader(const std::string& path, std::string bytes);

  const std::string& path() const { return path_; }
  const std::string& kind() const { return kind_; }  // "qcolumnar" or "qjson"

  // kind, rows, structured, columns, coltypes, row_groups, row_group,
  // compressed_block_bytes, then fields (qjson) or delimiter (qcolumnar).
  // Built afresh on every call.
  nlohmann::ordered_json schema() const;

  // The JSON field names of the columns (qjson); absent for qcolumnar.
  std::optional<std::vector<std::string>> fields() const;

  // Names usable as column references: the field names (qjson), or the
  // fields of the header record (qcolumnar; absent when the table has none,
  // delimited_column_names.h).
  std::optional<std::vector<std::string>> column_names() const;

  // An integer as it is (no range check); a text of digits after any "-" as
  // that integer; otherwise the first position of the name among
  // column_names(). Anything else raises KeyLookup "unknown column/field ...".
  // The names are made on the first name asked for and kept (none when
  // making them fails, which the next name raises again), so a name costs
  // one look-up whatever the table's width; calls may come from several
  // threads at once.
  std::int64_t resolve(const QueryValue& col) const;

  // Zone-map facts of an integer column; no block is decoded. `col` may count
  // from the end (-1 is the last column); outside -ncols..ncols-1 it raises
  // IndexLookup. A column that is not an integer column gives absent/false.
  std::optional<ColumnBounds> column_bounds(std::int64_t col) const;
  bool is_monotonic(std::int64_t col) const;

  // Predicates and projection go to the codec unchanged (column indices;
  // resolve names first).
  QueryResult scan(const Where& where = {}, const Select& select = std::nullopt) const;
  // The same scan handing each matching row to `sink` as it is found, so no
  // more than one row group's rows are held; returns the query stats.
  Stats scan_each(const Where& where, const Select& select, const RowSink& sink) const;

  // scan with the single range (lo, hi) on `col`, stats plus "monotonic".
  QueryResult time_range(std::int64_t col, const QueryValue& lo, const QueryValue& hi,
                         const Select& select = std::nullopt) const;

 private:
  const std::string& stream(const std::string& name) const;
  std::size_t checked_column(std::int64_t col) const;
  const IndexEntry& entry(std::uint64_t group, std::size_t col) const;
  const NamedColumns& named_columns() const;

  // The names resolve looks names up in, made once under the lock.
  struct ResolvedNames {
    std::mutex lock;
    std::optional<NamedColumns> named;
  };

  std::string path_;
  std::string kind_;
  StreamMap streams_;
  std::variant<QueryableColumnar, QueryableJSON> codec_;
  QueryMeta meta_;
  std::vector<IndexEntry> entries_;
  std::unique_ptr<ResolvedNames> resolved_names_ = std::make_unique<ResolvedNames>();
};

}  // namespace qel
