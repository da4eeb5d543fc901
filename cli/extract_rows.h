// Query results written as a new container: the header and rows become an
// RFC 4180 CSV (comma, CR LF record ends, quotes only where needed) in a
// temporary file, compressed with the qcolumnar codec reading quoted fields
// and taking the first record for the header, queryable encoding kept, so the
// new container decompresses to exactly that CSV, names its columns by the
// header and answers with every row written and nothing else.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "container/constants.h"
#include "codecs/queryable/query_engine.h"

namespace qel {

// One CSV record, CR LF included: an absent cell is an empty field; a record
// whose only field is empty is written "" so it is not an empty line.
std::string csv_record(const std::vector<Cell>& cells);

// Writes the container at `out_path` only once the verification gate of
// compress has passed (a refusal ends the run with status 2). The temporary
// CSV is removed whatever happens. Prints compress's summary on `out`.
void _extract_rows(const std::string& out_path, const std::vector<std::string>& header, const std::vector<Row>& rows,
                   int backend = B_XZ, int preset = 9, std::ostream& out = std::cout);

// Rows produced lazily: `produce` hands each row to the sink it is given, and
// each goes to the CSV as it comes, so the rows are never all in memory.
// `header_for` gets the first row (nullptr when there is none) and returns
// the header record written before it, fitted to the first row's width: the
// names past it dropped, those it lacks written c<position>. The rows are
// as wide as the first.
using RowProducer = std::function<void(const RowSink&)>;
using HeaderFor = std::function<std::vector<std::string>(const Row* first)>;
void _extract_rows(const std::string& out_path, const HeaderFor& header_for, const RowProducer& produce,
                   int backend = B_XZ, int preset = 9, std::ostream& out = std::cout);

}  // namespace qel
