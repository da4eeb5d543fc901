/*
 * Parses the qel_doctor command line with CLI11 and runs the savings scan. Numeric options stay
 * strings that check_integer or check_number vet during parsing, and they are converted into
 * ScanOptions only after a successful parse. A usage error exits 2, an ExitRequest exits with its
 * own status, and any other error exits 1 with a message.
 */
#include "reports/doctor_command_line.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <iostream>

#include "common/errors.h"
#include "reports/savings_scan.h"

namespace qel::reports {
namespace {

// Plain decimal integers only ("010" is ten, "0x10" and "1e3" are refused).
std::string check_integer(const std::string& word) {
  std::int64_t value = 0;
  // A leading '+' is skipped because from_chars accepts none. A '-' is left for from_chars and
  // passed over by the digit check, so "-5" gives -5, while a lone "-" fails inside from_chars.
  const char* first = word.data() + (!word.empty() && word[0] == '+' ? 1 : 0);
  const char* last = word.data() + word.size();
  bool digits = first != last && std::all_of(first + (*first == '-'), last, [](char c) { return c >= '0' && c <= '9'; });
  auto [ptr, ec] = std::from_chars(first, last, value);
  return digits && ec == std::errc() && ptr == last ? "" : "invalid int value: '" + word + "'";
}

std::string check_number(const std::string& word) {
  double value = 0;
  // The end check refuses a partial parse such as "0.5x". Since from_chars takes no leading '+',
  // "+0.5" is refused too.
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return !word.empty() && ec == std::errc() && ptr == word.data() + word.size()
             ? ""
             : "invalid float value: '" + word + "'";
}

}  // namespace

int run_qel_doctor(const std::vector<std::string>& words) {
  CLI::App app{"estimate what QEL would save on a folder, measured on head samples", "qel_doctor"};
  app.require_subcommand(1);
  CLI::App* scan_cmd = app.add_subcommand("scan", "measure every file of a folder on a head sample");
  std::string path, sample_mb = "8", max_files = "200", rate = "0.023", report;
  scan_cmd->add_option("path", path, "the folder to scan")->required();
  scan_cmd->add_option("--sample-mb", sample_mb, "MB measured per file")
      ->check(CLI::Validator(check_integer, "INT"))
      ->default_str("8");
  scan_cmd->add_option("--max-files", max_files, "the most files to measure")
      ->check(CLI::Validator(check_integer, "INT"))
      ->default_str("200");
  scan_cmd->add_option("--rate-storage", rate, "$/GB-month (default 0.023 = S3 standard, docs/PRICING.md)")
      ->check(CLI::Validator(check_number, "FLOAT"))
      ->default_str("0.023");
  CLI::Option* report_opt =
      scan_cmd->add_option("--report", report, "write a self-contained HTML report here");

  int status = 0;
  try {
    // CLI11's vector form of parse reads its arguments from the back, hence the reversed copy.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
      app.parse(reversed);
    } catch (const CLI::ParseError& e) {
      int code = app.exit(e, std::cout, std::cerr);
      // app.exit prints help or the error and returns 0 for a help request; every other parse
      // failure becomes status 2.
      return code == 0 ? 0 : 2;
    }
    ScanOptions options;
    options.sample_mb = std::stoll(sample_mb);
    options.max_files = std::stoll(max_files);
    std::from_chars(rate.data(), rate.data() + rate.size(), options.rate_storage);
    if (report_opt->count() > 0) options.report = report;
    scan(path, options);
  } catch (const ExitRequest& e) {
    status = e.status;
  } catch (const Error& e) {
    // Standard output is flushed first so that anything already printed appears ahead of the error
    // message.
    std::cout.flush();
    std::cerr << "error: " << e.kind() << ": " << e.what() << std::endl;
    status = 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
    status = 1;
  }
  std::cout.flush();
  return status;
}

}  // namespace qel::reports
