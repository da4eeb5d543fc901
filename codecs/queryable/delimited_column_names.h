// The names of a delimited table's columns, read from its stored header
// record. Every reader of qcolumnar containers (in memory, by seeks, over
// HTTP, the codec's own query) takes them from here, so a column has the same
// name, or none, whichever reader is asked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codecs/queryable/query_engine.h"
#include "codecs/queryable/queryable_format.h"

namespace qel {

// The names meta carries (a table carried on from another container), else
// the fields of the header record when meta says the table has one (the
// first cell of each column block of group 0, or the first record of the
// tail region), as the cells of a row read, a byte order mark before the
// first left out. Absent for a table whose first record is data, or that
// has no columns: its columns are known by position alone. A table written
// before a first record of data could be said to name nothing (no header
// flag, no `unnamed` flag, every column text) takes its names from that
// record as it always did, the record staying a row. Blocks are read in
// column order and decoded side by side; the first failure in that order is
// the one raised (QELError for a damaged block or tail region).
std::optional<std::vector<std::string>> delimited_column_names(const QueryMeta& meta, const NameReads& reads);

}  // namespace qel
