// The query readers are a separate library that links against qel, so the
// command line reaches them by loading the module "qelreader" at run time.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qel::cli {

// Exported by the readers' module under the name "qel_reader_schema": the
// schema mapping of the queryable container at `path` (the reader's own
// errors, NotQueryable included, propagate as exceptions).
using ReaderSchemaFn = void(const std::string& path, nlohmann::ordered_json& schema);

// Loads the readers' module and returns the container's schema.
nlohmann::ordered_json read_schema_via_reader(const std::string& path);

}  // namespace qel::cli
