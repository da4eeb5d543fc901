// Live ingestion: lines arriving on a file descriptor (standard input) are
// collected in memory and sealed batch by batch into an append-only table, a
// batch being sealed when it holds enough lines or is old enough (tested when
// a line arrives) and its last line ends a record: a line feed inside a
// quoted field belongs to the record, as CSV readers read it, so the batch
// runs on to that record's end (up to a limit, past which it is cut). Bytes
// pass through unchanged: no decoding, no line-ending conversion. At the end
// of input, or when the user interrupts the reading, the last batch is
// sealed and a summary printed.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "table/appendable_table.h"

namespace qel::agents {

struct LiveOptions {
  std::int64_t batch_lines = 50000;  // seal at this many lines (1 or less: every line)
  double batch_secs = 30.0;          // seal when the batch is this old (0 or less: every line; inf: never)
  std::optional<std::int64_t> row_group;  // handed to the table; absent: its default
  // The most bytes a record still open (a quoted field spanning lines) may
  // hold a batch open past its count and age; past it the batch is sealed
  // at the next line end whatever that cuts. Lowered by tests.
  std::size_t open_record_limit = 64u << 20;
  bool quiet = false;                // no seal lines, no summary
};

// Reads `input_fd` to its end (or to an interrupt, when the process runs in
// the graceful-interrupt mode), sealing batches into the table in
// `table_dir`, which is created by its first append when needed. Returns the
// table. A folder the table refuses to append to (a manifest that does not
// fit it, segments without a manifest) fails before anything is read.
// Errors of the table pass through; when a seal fails (the table refuses the
// batch, or a write of it fails: a full disk, a file-size limit, no
// descriptor left), the batch and what was read after it are kept in the
// temporary folder and their path is reported on `err` ("qel_live: the
// unsealed batch (N lines) is kept in PATH"): in one file, or, where the
// file-size limit (RLIMIT_FSIZE) lets no file hold them all, in as many as
// it takes ("...-1-of-2.batch", ...), each cut at a line end where one lies
// within the limit and named in their order. A write past that limit fails
// as a full disk does only where SIGXFSZ is ignored (qel_live ignores it).
std::unique_ptr<table::AppendableTable> run_live(const std::string& table_dir, const LiveOptions& options = {},
                                                 int input_fd = 0, std::ostream& out = std::cout,
                                                 std::ostream& err = std::cerr);

}  // namespace qel::agents
