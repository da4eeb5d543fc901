// The savings scan as a whole: measure every candidate file of a folder on a
// head sample, print one table line per file, extrapolate the sample ratios
// to the whole files and project the yearly storage saving at an assumed
// price; optionally write the same results as an HTML page. The scanned
// folder is only read.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/sample_measure.h"

namespace qel::reports {

struct ScanOptions {
  std::int64_t sample_mb = 8;
  std::int64_t max_files = 200;
  double rate_storage = 0.023;            // dollars per GB (10^9 bytes) per month
  std::optional<std::string> report;      // HTML page to write; absent or empty: none
};

struct ScanTotals {
  std::uint64_t total = 0;  // bytes of every scanned file, error rows included
  double est_after = 0.0;   // projected bytes after compression
  double saved = 0.0;       // total - est_after, never below 0
  double yearly = 0.0;      // dollars saved per year at the rate
};

// Rows with a ratio count as size / ratio, all others (errors, ratio 0) at
// their full size.
ScanTotals scan_totals(const std::vector<MeasurementRow>& rows, double rate_storage);

// The console table's lines (no line feed): the header and one row's line,
// its name being the path relative to `root` cut to 50 characters.
std::string scan_header_line();
std::string scan_table_line(const MeasurementRow& row, const std::string& root);

// Whether `head`, the start of a file, begins as what a scan prints does:
// the table's header line, or the verification gate's notice printed above
// it (an earlier run's printout, `>> log`).
bool is_scan_printout(std::string_view head);

// Measures, prints the table, the scanned line and the projection line, then
// writes the report when one is asked for and names it. Returns the rows.
// `root` is a folder, whose candidate files are measured, or a regular file,
// measured alone whatever its name or size (the table then names it from its
// folder). Before any file is read: a `root` not there, a folder that cannot
// be listed, or anything else (a FIFO, a device) raises the system's error
// (walk_root); the report, or the file standard output is sent to, naming
// `root` itself is a SameFileError. In a folder, the report and the file
// standard output is sent to are the run's own output: such a file found
// there that is empty or holds what a scan writes there (an earlier run's
// page or printout) is not measured, and a note on standard error names it;
// one that holds anything else is a SameFileError, the file kept.
std::vector<MeasurementRow> scan(const std::string& root, const ScanOptions& options = {},
                                 std::ostream& out = std::cout);

}  // namespace qel::reports
