// The savings scan's optional report: one self-contained HTML page (inline
// style sheet, no scripts, images or outside resources) restating the totals
// and listing every scanned file with where its ratio came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reports/sample_measure.h"

namespace qel::reports {

// The page's twelve lines, the last without a line feed. Names taken from
// the file system are HTML-escaped.
std::string savings_page(const std::string& root, const std::vector<MeasurementRow>& rows, std::uint64_t total,
                         double est_after, double yearly, double rate, std::int64_t sample_mb);

// Whether `head`, the start of a file, begins as every savings page does:
// the page an earlier scan wrote.
bool is_savings_page(std::string_view head);

// Writes the page to `path`, replacing the file whole (never half-written).
void _write_html(const std::string& path, const std::string& root, const std::vector<MeasurementRow>& rows,
                 std::uint64_t total, double est_after, double yearly, double rate, std::int64_t sample_mb);

}  // namespace qel::reports
