#include "reports/qel_doctor_command_line.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <limits>

#include "common/cli_converters.h"
#include "common/file_io.h"
#include "common/program_top_level.h"
#include "common/standard_output.h"
#include "reports/savings_scan.h"

namespace qel::reports {
namespace {

// The mebibytes whose bytes a 64-bit count holds.
constexpr std::int64_t kMostSampleMb = std::numeric_limits<std::int64_t>::max() >> 20;

// --sample-mb past its strict-integer check: a negative count measures the
// whole file; 0 would measure an empty sample of every file, a saving of
// nothing that no file shows, so it is refused with the counts that mean a
// sample.
CLI::Validator sample_mb_validator() {
  return CLI::Validator(
      [](std::string& word) -> std::string {
        const std::optional<std::int64_t> mb = strict_integer(word);
        const IntegerRange sampled = from_to(1, kMostSampleMb);
        if (!mb || *mb < 0 || out_of_range_text(*mb, sampled).empty()) return "";
        return std::to_string(*mb) + " is out of range (" + range_text(sampled) + ", or negative for the whole file)";
      },
      "", "");
}

}  // namespace

int run_qel_doctor(const std::vector<std::string>& words) {
  return run_top_level([&] {
    CLI::App app{"estimate what QEL would save on a folder, measured on head samples", "qel_doctor"};
    app.require_subcommand(1);
    CLI::App* scan_cmd = app.add_subcommand("scan", "measure every file of a folder on a head sample");
    std::string path, sample_mb = "8", max_files = "200", rate = "0.023", report;
    scan_cmd->add_option("path", path, "the folder to scan, or one file to measure")->required();
    add_strict_integer_option(*scan_cmd, "--sample-mb", sample_mb, any_integer(), "MB measured per file")
        ->check(sample_mb_validator())
        ->default_str("8");
    // Any count: the first candidate is measured whatever the limit.
    add_strict_integer_option(*scan_cmd, "--max-files", max_files, any_integer(), "the most files to measure")
        ->default_str("200");
    // Far above any storage price, and low enough that the yearly saving of
    // the largest scan is still a printable whole number of dollars.
    add_strict_real_option(*scan_cmd, "--rate-storage", rate, real_from_to(0, 1e6),
                           "$/GB-month (default 0.023 = S3 standard, docs/PRICING.md)")
        ->default_str("0.023");
    CLI::Option* report_opt = scan_cmd->add_option("--report", report, "write a self-contained HTML report here");
    report_opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    scan_cmd->footer(
        "--sample-mb -1 (any negative count) measures each file whole;\n"
        "--max-files 1 or less measures the first candidate alone.");

    std::vector<std::string> reversed(words.rbegin(), words.rend());
    if (const auto status = parse_or_exit_status(app, reversed)) return *status;
    ScanOptions options;
    options.sample_mb = *strict_integer(sample_mb);
    options.max_files = *strict_integer(max_files);
    options.rate_storage = *strict_real(rate);
    if (report_opt->count() > 0) options.report = report;
    // A report page sent to standard output is all that goes there.
    const MessagesOffOutputs messages_off_outputs({report});
    // A report that could never be written is refused before the scan.
    if (options.report && !options.report->empty()) check_output_path(*options.report);
    scan(path, options);
    return 0;
  });
}

}  // namespace qel::reports
