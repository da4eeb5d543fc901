// Registers a queryable container on a DuckDB connection as a named table.
#pragma once

#include <string>

#include <duckdb.h>

#include "readers/arrow_adapter.h"

namespace qel {

// Reads the container with read_qel(path, options) and registers the result
// on `con` under `name` (a temporary table of the connection, replacing one
// of that name), so that SQL on `con` can read it any number of times after
// the call. The registration holds its own copy of the rows. Returns the
// scan's stats. When read_qel fails nothing is registered; a table without
// columns cannot be held by DuckDB and fails with InvalidValue.
Stats attach_qel(duckdb_connection con, const std::string& name, const std::string& path,
                 const ArrowReadOptions& options = {});

}  // namespace qel
