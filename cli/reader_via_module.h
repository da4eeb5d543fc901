// The query readers are a separate library that links against qel, so the
// command line reaches them by loading the module "qelreader" at run time
// (its entries are declared in container/module_entries.h).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "container/query_reader.h"

namespace qel::cli {

// Loads the readers' module and returns the container's schema.
nlohmann::ordered_json read_schema_via_reader(const std::string& path);

// Loads the readers' module and opens the container.
std::unique_ptr<QueryReader> open_reader_via_module(const std::string& path);

}  // namespace qel::cli
