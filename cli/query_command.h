// `qel query`: range and equality filters and a projection answered by the
// in-memory reader in place; the matching rows are printed (at most `limit`)
// or extracted into a new verified, queryable container. A statistics line
// on standard error reports rows matched and block bytes read.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "container/constants.h"
#include "codecs/queryable/query_engine.h"

namespace qel::cli {

// where: "COL:LO:HI" texts; eq: "COL:VALUE" texts; select: "C0,C1,...".
// A file the reader refuses, or a column it does not know, prints "error: "
// and ends the run with status 2 (ExitRequest); a NotQueryable raised after
// the file opened passes to the caller. The rows printed are the first
// `limit` (a negative limit leaves out the last -limit), printed once the
// scan has finished (a failing scan prints no row). Matching rows are
// streamed, never all held at once: an extract writes each to its CSV as it
// comes, printed rows wait in a DeferredOutput (cli/deferred_output.h).
// Returns the stats as the reader gave them (the result holds no rows).
QueryResult query(const std::string& input_path, const std::optional<std::vector<std::string>>& where = std::nullopt,
                  const std::optional<std::vector<std::string>>& eq = std::nullopt,
                  const std::optional<std::string>& select = std::nullopt, std::int64_t limit = 50,
                  const std::optional<std::string>& extract = std::nullopt, int backend = B_XZ,
                  std::ostream& out = std::cout, std::ostream& err = std::cerr);

// A printed result row: the cells joined by "," with no quoting, an absent
// cell as the empty text.
std::string row_text(const Row& row);

// "N records of another width, not rows" when the query stats count records
// a delimited table keeps but answers as no row ("other_width_records"),
// else empty: the words every program says them in.
std::string other_width_text(const Stats& stats);
// The one-line note of programs that hand the rows on without a statistics
// line (qel arrow, qel_duckdb, qel sql --extract, qel page), for standard
// error; empty when there are no such records.
std::string other_width_note(const Stats& stats);

// The statistics line (without its line end): matched rows, row groups, block
// bytes, then the tail lines scanned and the records of another width when
// there were any.
std::string query_stats_line(const Stats& stats);

}  // namespace qel::cli
