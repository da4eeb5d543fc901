// The query readers are a separate library that links against qel, so the
// command line reaches them by loading the module "qelreader" at run time.
// Its exported entries and the interface of an opened reader are fixed here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/queryable/query_engine.h"

namespace qel::cli {

// Exported by the readers' module under the name "qel_reader_schema": the
// schema mapping of the queryable container at `path` (the reader's own
// errors, NotQueryable included, propagate as exceptions).
using ReaderSchemaFn = void(const std::string& path, nlohmann::ordered_json& schema);

// What the command line asks of an opened in-memory reader.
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

// Exported under the name "qel_reader_open": opens the container at `path`
// (NotQueryable for a file that is not a queryable container).
using ReaderOpenFn = void(const std::string& path, std::unique_ptr<QueryReader>& reader);

// Loads the readers' module and returns the container's schema.
nlohmann::ordered_json read_schema_via_reader(const std::string& path);

// Loads the readers' module and opens the container.
std::unique_ptr<QueryReader> open_reader_via_module(const std::string& path);

}  // namespace qel::cli
