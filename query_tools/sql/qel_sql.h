// qel_sql: the SQL front end of `qel sql` and of the query endpoint. A query
// in the restricted dialect of sql_query.h runs on one queryable container
// through the seek/range reader: conditions on one column are merged into one
// inclusive range that the reader pushes down to the zone maps, and what a
// range cannot say (strict bounds, "!=", an empty text as an upper bound) is
// checked on the rows read. No other file can be named and nothing but that
// container is read.
//
// Every call opens its own reader and shares nothing, so calls may run on
// several threads at once. The rows can be handed on one at a time as they
// are found (SqlRun::each), so a wide or long answer costs the memory of one
// row, never of the whole answer.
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

class QueryPlan;

// One query on one container, parsed, opened and planned, ready to run. The
// constructor raises NotQueryable for a file that is not a queryable
// container, QELError for a query outside the dialect or naming a column
// the container lacks (a rejected query opens nothing), and the reader's
// errors for a damaged container.
class SqlRun {
 public:
  SqlRun(const std::string& path, const std::string& query);
  SqlRun(const SqlRun&) = delete;
  SqlRun& operator=(const SqlRun&) = delete;
  ~SqlRun();

  // The names of the selected columns, as SqlResult::column_names says.
  const std::vector<std::string>& column_names() const { return column_names_; }
  // The reader the query runs on, given up (each() cannot run after).
  std::unique_ptr<RangeReader> take_reader() { return std::move(reader_); }

  // Runs the query: each matching row, as wide as the select list, goes to
  // `sink` as it is found (whatever the sink throws ends the scan and
  // passes to the caller); returns the reader's stats, "matched" counting
  // the rows handed over. The reader's errors for a damaged block.
  Stats each(const RowSink& sink);

 private:
  std::vector<std::string> column_names_;
  std::unique_ptr<RangeReader> reader_;
  std::unique_ptr<QueryPlan> plan_;
};

// Every matching row collected: SqlRun and each() in one call, raising as
// they do.
SqlResult run_sql(const std::string& path, const std::string& query);

// `qel_sql CONTAINER QUERY`: the matching rows on `out` (cells joined by ",")
// and the statistics line on `err`. The rows are printed once the scan has
// finished, so a failure prints no row; meanwhile they wait in a deferred
// output (cli/deferred_output.h), not in memory. Raises on any failure
// (nothing printed); returns 0.
int sql_main(const std::vector<std::string>& argv, std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace qel::sql
