#include "reports/savings_scan.h"

#include <chrono>
#include <cmath>

#include "common/path_text.h"
#include "common/printed_forms.h"
#include "common/same_file.h"
#include "common/walk_root.h"
#include "reports/report_paths.h"
#include "reports/savings_report_html.h"
#include "reports/scan_candidates.h"

namespace qel::reports {
namespace {

constexpr double GB = 1e9;
constexpr std::size_t NAME_WIDTH = 50;

// The console's note for a raw-fallback row; the page words it with a dash
// of its own (see savings_report_html.cpp).
constexpr const char* CONSOLE_RAW_NOTE = "ties xz -- no structural win";

// How the verification gate's notice begins, which is printed above the
// table when it refuses a sample.
constexpr std::string_view GATE_REFUSAL_LINE = "  !! REFUSING TO TRUST THIS OUTPUT";

// Nearest whole number, a tie to the even neighbour.
long long rounded(double value) { return static_cast<long long>(std::nearbyint(value)); }

}  // namespace

ScanTotals scan_totals(const std::vector<MeasurementRow>& rows, double rate_storage) {
  ScanTotals t;
  for (const auto& r : rows) {
    t.total += r.size;
    const bool has_ratio = !r.is_error() && r.ratio != 0.0;
    t.est_after += has_ratio ? static_cast<double>(r.size) / r.ratio : static_cast<double>(r.size);
  }
  const double difference = static_cast<double>(t.total) - t.est_after;
  t.saved = difference > 0 ? difference : 0.0;
  t.yearly = t.saved / GB * rate_storage * 12;
  return t;
}

std::string scan_header_line() {
  return pad_right("file", NAME_WIDTH) + " " + pad_left("size", 10) + " " + pad_left("codec", 9) + " " +
         "sample ratio" + "  note";
}

std::string scan_table_line(const MeasurementRow& row, const std::string& root) {
  std::string line = pad_right(first_chars(relative_to(row.file, root), NAME_WIDTH), NAME_WIDTH) + " " +
                     pad_left(with_commas_u(row.size), 10) + " ";
  if (row.is_error()) return line + pad_left("-", 9) + " " + pad_left("-", 12) + "  " + row.error;
  return line + pad_left(row.codec, 9) + " " + pad_left(fixed(row.ratio, 2), 11) + "x  " +
         (row.raw_fallback ? CONSOLE_RAW_NOTE : "measured");
}

bool is_scan_printout(std::string_view head) {
  return head.starts_with(scan_header_line() + "\n") || head.starts_with(GATE_REFUSAL_LINE);
}

std::vector<MeasurementRow> scan(const std::string& root, const ScanOptions& options, std::ostream& out) {
  const std::string report = options.report.value_or("");
  // The PATH is an input, whatever it is: neither the report nor what is
  // printed takes its place.
  refuse_outputs_among_inputs({report}, {root});
  std::vector<std::string> files;
  // The folder the table names its files from.
  std::string shown_from = root;
  if (walk_root(root) == WalkRoot::file) {
    // A file given is the one file measured, whatever its name or size.
    files.push_back(root);
    shown_from = dir_name(root);
  } else {
    // The report and the file standard output is sent to are this run's own
    // output, where an earlier run's may lie in the folder: left out of what
    // is measured, with one line each, so that a run after the first
    // measures what it did. Such a file holding anything else is the user's,
    // and the scan is refused before it writes over it.
    const OwnOutputs own({{report, is_savings_page}}, is_scan_printout);
    files = _candidates(root, options.max_files, [&](const std::string& path) { return own.skips(path); });
  }
  std::vector<MeasurementRow> rows;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& path : files) rows.push_back(measure(path, options.sample_mb, registry_codecs(), out));

  const ScanTotals t = scan_totals(rows, options.rate_storage);
  out << scan_header_line() << "\n";
  for (const auto& row : rows) out << scan_table_line(row, shown_from) << "\n";
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out << "\n"
      << "scanned " << rows.size() << " file(s), " << fixed(static_cast<double>(t.total) / GB, 3) << " GB in "
      << rounded(elapsed) << "s (sample=" << options.sample_mb
      << " MB/file -- ratios measured, totals extrapolated)\n";
  out << "projected after QEL: " << fixed(t.est_after / GB, 3) << " GB  -> ~$" << with_commas(rounded(t.yearly))
      << "/yr storage at $" << repr_float(options.rate_storage) << "/GB-mo (assumption)" << std::endl;

  if (options.report && !options.report->empty()) {
    _write_html(*options.report, shown_from, rows, t.total, t.est_after, t.yearly, options.rate_storage,
                options.sample_mb);
    out << "report written: " << *options.report << std::endl;
  }
  return rows;
}

}  // namespace qel::reports
