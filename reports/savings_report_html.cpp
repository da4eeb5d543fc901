/*
 * Builds the savings scan's report as twelve text lines and writes it to a file. The lines are
 * joined with line feeds between them and none after the last. Every scanned row becomes one table
 * row, and all rows share a single line, so the line count never depends on how many files were
 * scanned. is_savings_page recognises an earlier page only by its exact first line and the line
 * feed after it.
 */
#include "reports/savings_report_html.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/html_text.h"
#include "common/printed_forms.h"
#include "container/output_target.h"
#include "core/text_lines.h"
#include "reports/report_paths.h"

namespace qel::reports {
namespace {

// Decimal gigabytes (10^9 bytes), matching the per-GB rate. For example, 2,500,000,000 bytes
// prints as 2.500 GB.
constexpr double GB = 1e9;

// The page's note for a raw-fallback row, with a real dash (the console has
// its own ASCII wording).
constexpr const char* PAGE_RAW_NOTE = "ties xz \u2014 no structural win";

// The first line of every page, which tells a page of ours from any other file.
constexpr std::string_view PAGE_FIRST_LINE =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QEL savings scan</title>";

std::string table_row(const MeasurementRow& row, const std::string& root) {
  // The file name is shown relative to root and HTML-escaped, because names come from the file
  // system.
  std::string html = "<tr><td>" + html_escape(relative_to(row.file, root)) + "</td><td>" +
                     with_commas_u(row.size) + "</td>";
  // An error row has no codec or ratio, so dashes fill those cells and the escaped error text
  // takes the provenance cell.
  if (row.is_error()) {
    html += "<td>-</td><td>-</td><td>" + html_escape(row.error) + "</td>";
  } else {
    // Uses min(sample, size), so a file smaller than the sample names its own size. For example, a
    // 500-byte file with an 8 MB sample reads "measured on first 500 bytes".
    const std::string provenance =
        row.raw_fallback ? PAGE_RAW_NOTE
                         : "measured on first " + std::to_string(std::min(row.sample, row.size)) + " bytes";
    html += "<td>" + html_escape(row.codec) + "</td><td>" + fixed(row.ratio, 2) + "x</td><td>" + provenance +
            "</td>";
  }
  return html + "</tr>";
}

}  // namespace

std::string savings_page(const std::string& root, const std::vector<MeasurementRow>& rows, std::uint64_t total,
                         double est_after, double yearly, double rate, std::int64_t sample_mb) {
  std::string table_rows;
  // All rows are concatenated into one string, which is placed inside the single table line below.
  for (const auto& row : rows) table_rows += table_row(row, root);
  const std::vector<std::string> lines = {
      std::string(PAGE_FIRST_LINE),
      "<style>body{font:14px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif;max-width:900px;"
      "margin:2rem auto;color:#1e293b}",
      "table{width:100%;border-collapse:collapse;font-size:13px}"
      "td,th{border:1px solid #cbd5e1;padding:4px 8px;text-align:left}",
      ".tot{background:#eff6ff;border:1px solid #cbd5e1;border-radius:8px;padding:1rem;margin:1rem 0}"
      "</style></head><body>",
      "<h1>QEL savings scan \u2014 " + html_escape(folder_name(root)) + "</h1>",
      "<p>Every ratio below was <b>measured</b>: the first " + std::to_string(sample_mb) +
          " MB of each file was compressed",
      "through QEL's verified pipeline (byte-exact gate). File-level totals are",
      "<b>extrapolated</b> from the measured sample ratio. Files where QEL only ties xz are shown, not hidden.</p>",
      "<div class=\"tot\"><b>" + fixed(static_cast<double>(total) / GB, 3) + " GB scanned</b> \u2192 projected <b>" +
          fixed(est_after / GB, 3) + " GB</b> after QEL",
      "\u2192 <b>~$" + with_commas(static_cast<long long>(std::nearbyint(yearly))) + "/yr</b> storage saved at $" +
          repr_float(rate) + "/GB-month (<i>rate is an assumption \u2014 your bill may differ</i>)</div>",
      "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>" + table_rows +
          "</table>",
      "</body></html>",
  };
  return join_text_lines(lines, false);
}

// Requires the line feed after the first line, so a file that merely begins with the same text on
// a longer first line is not recognised as a page.
bool is_savings_page(std::string_view head) { return head.starts_with(std::string(PAGE_FIRST_LINE) + "\n"); }

void _write_html(const std::string& path, const std::string& root, const std::vector<MeasurementRow>& rows,
                 std::uint64_t total, double est_after, double yearly, double rate, std::int64_t sample_mb) {
  write_output_file(path, savings_page(root, rows, total, est_after, yearly, rate, sample_mb));
}

}  // namespace qel::reports
