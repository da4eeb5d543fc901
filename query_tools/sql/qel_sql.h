// qel_sql: the SQL front end of `qel sql` and of the query endpoint. A query
// in the restricted dialect of sql_query.h runs on one queryable container
// through the seek/range reader: conditions on one column are merged into one
// inclusive range that the reader pushes down to the zone maps, and what a
// range cannot say (strict bounds, "!=", an empty text as an upper bound) is
// checked on the rows read. No other file can be named and nothing but that
// container is read.
//
// Every call opens its own reader and shares nothing, so calls may run on
// several threads at once.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "codecs/queryable/query_engine.h"
#include "readers/range_reader.h"

namespace qel::sql {

struct SqlResult {
  // The selected cells of the matching rows; the stats are the reader's
  // ("matched" counts these rows; "file_size", "file_bytes_read" and the
  // codec's keys beside it).
  QueryResult result;
  // The names of the selected columns, in the select list's order (every
  // column for "*"): each column's name in the container, or c<index> for a
  // column the container names not. A column selected twice is named twice.
  std::vector<std::string> column_names;
  // The reader that ran the query (its column_names() name the container's
  // columns).
  std::unique_ptr<RangeReader> reader;
};

// Raises NotQueryable for a file that is not a queryable container, QELError
// for a query outside the dialect or naming a column the container lacks,
// and the reader's errors for a damaged container.
SqlResult run_sql(const std::string& path, const std::string& query);

// `qel_sql CONTAINER QUERY`: the matching rows on `out` (cells joined by ",")
// and the statistics line on `err`. Raises on any failure (nothing printed);
// returns 0.
int sql_main(const std::vector<std::string>& argv, std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace qel::sql
