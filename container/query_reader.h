// What the command line asks of an opened in-memory reader of a queryable
// container. The readers' module and the SQL module hand one back through
// their entries (container/module_entries.h), so the interface sits at the
// container layer, below both of them and below the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/queryable/query_engine.h"

namespace qel {

class QueryReader {
 public:
  virtual ~QueryReader() = default;
  // Names usable as column references, or absent.
  virtual std::optional<std::vector<std::string>> column_names() const = 0;
  // A column reference to a position; an unknown name raises KeyLookup.
  virtual std::int64_t resolve(const QueryValue& col) const = 0;
  // Predicates and projection handed to the codec unchanged.
  virtual QueryResult scan(const Where& where, const Select& select) const = 0;
  // The same scan with each matching row handed to `sink` as it is found;
  // returns the stats. Readers that cannot stream collect, then hand over.
  virtual Stats scan_each(const Where& where, const Select& select, const RowSink& sink) const {
    QueryResult result = scan(where, select);
    for (Row& row : result.rows) sink(std::move(row));
    return std::move(result.stats);
  }
};

}  // namespace qel
