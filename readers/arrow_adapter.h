// A queryable container as an Apache Arrow table: the caller's column
// selection and predicates go to the in-memory reader's scan (so the codec
// skips row groups by their zone maps), and the returned text cells become
// one typed Arrow array per returned column (64-bit integers, doubles or
// UTF-8 strings). The table is built whole in memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/table.h>
#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "codecs/queryable/query_engine.h"

namespace qel {

struct ArrowReadOptions {
  // Column references: an integer is a column position used unchanged (a
  // float is truncated toward zero), a text is always a name of `names`, a
  // digit text too. Absent: every column, in container order; present and
  // empty: no column at all.
  std::optional<std::vector<QueryValue>> columns;
  // Predicates keyed by column references as above, values handed to the
  // codec unchanged; a later key resolving to the same column wins.
  Where where;
  // Column names by position; empty: c0, c1, ... The container's own names
  // are not consulted.
  std::vector<std::string> names;
  // Name -> array kind override: "int" gives int64, "double" or "float"
  // gives double, any other non-empty text a string column (exact and
  // case-sensitive). An empty text or a name no returned column carries has
  // no effect.
  std::map<std::string, std::string> types;
};

struct ArrowReadResult {
  std::shared_ptr<arrow::Table> table;
  Stats stats;  // the reader's query stats, unchanged
};

// Reads the container at `path` into a table: one column per returned column
// in selection order, named from the names list; two returned columns of one
// name make one table column, at the place of the first, with the values of
// the last. A text reference that is not a name fails with InvalidValue
// before the scan. An absent or empty cell of a column the container types
// "int" or "dec" is a null (it holds no value); any other cell that does not
// parse as its array's number (an empty or absent cell of a text column
// read as numbers included, or an integer beyond int64) fails the whole call
// with InvalidValue. An absent cell in a string column is a null. Arrow text
// is UTF-8 only: a cell of a string column, or the name of a returned
// column, that is not UTF-8 fails the whole call with TextDecodingError (an
// InvalidValue) naming the column, so no caller ever holds, registers or
// writes an invalid table.
ArrowReadResult read_qel(const std::string& path, const ArrowReadOptions& options = {});

// One record per container column, in order: "name", "qel_type" ("int",
// "dec" or "text") and "duckdb_type" ("BIGINT", "DOUBLE" or "VARCHAR", the
// type of the default array kind). A names list shorter than the column
// count fails with IndexLookup.
nlohmann::ordered_json schema_of(const std::string& path, const std::vector<std::string>& names = {});

// A column reference as a column index: a text is the position of its first
// equal entry in `names` (none: InvalidValue), an integer is unchanged, a
// float is truncated toward zero.
std::int64_t resolve_column(const QueryValue& col, const std::vector<std::string>& names);

}  // namespace qel
