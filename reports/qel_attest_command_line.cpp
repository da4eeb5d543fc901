#include "reports/qel_attest_command_line.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "common/cli_converters.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/program_top_level.h"
#include "common/standard_output.h"
#include "container/output_target.h"
#include "reports/attestation_page.h"
#include "reports/rfc3161_timestamp.h"
#include "reports/table_attestation.h"
#include "table/appendable_table.h"

namespace qel::reports {
namespace {

// Console labels, all 11 characters wide.
const char* console_label(const std::optional<bool>& status) {
  if (!status) return "NOT CHECKED";
  return *status ? "VERIFIED   " : "FAILED     ";
}

void stamp(const AttestationReport& r, const std::string& token_path, const std::string& tsa) {
  try {
    const TimestampResult t = rfc3161_timestamp(r.root_hash, token_path, tsa);
    std::cout << "RFC 3161 token: " << token_path << " (" << t.length
              << " B, digest embedded + granted: " << (t.ok ? "True" : "False") << ")\n";
    std::cout << "verify: openssl ts -verify -digest " << r.root_hash << " -in " << token_path
              << " -CAfile <TSA chain>" << std::endl;
  } catch (const std::exception& e) {
    // The attestation stands on its own; only an interrupt or an exit
    // request (not exceptions) gets past here.
    std::cout << "timestamp FAILED (" << kind_name(e) << ": " << e.what() << ") -- attestation itself unaffected"
              << std::endl;
  }
}

}  // namespace

int run_qel_attest(const std::vector<std::string>& words, const std::string& default_tsa) {
  return run_top_level([&] {
    CLI::App app{"", "qel_attest"};
    std::string table_dir, report;
    app.add_option("table_dir", table_dir)->required();
    CLI::Option* deep = add_plain_flag(app, "--deep");
    CLI::Option* report_opt =
        app.add_option("--report", report)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    CLI::Option* timestamp =
        add_plain_flag(app, "--timestamp", "get an RFC 3161 token for the root hash from a public TSA");

    std::vector<std::string> reversed(words.rbegin(), words.rend());
    if (const auto status = parse_or_exit_status(app, reversed)) return *status;

    const bool with_page = report_opt->count() > 0 && !report.empty();
    // The page (and the token beside it) could never be written: refused
    // before the table is read.
    if (with_page) check_output_path(report);
    // The token is named after the page, except a page sent to standard
    // output, which has no name to put a file beside: then it is named as
    // without a page.
    const bool page_named = with_page && !names_standard_output(report);
    const std::string token_path = (page_named ? report : std::string("attestation")) + ".tsr";
    const std::vector<std::string> outputs{with_page ? report : std::string(),
                                           timestamp->count() > 0 ? token_path : std::string()};
    // A page (or a token) sent to standard output is all that goes there.
    const MessagesOffOutputs messages_off_outputs(outputs);
    // Neither the page, nor the token, nor what is printed may take the
    // place of a file of the table it attests: refused before anything is
    // printed (the deep check prints as it decodes). A segment appended
    // meanwhile is a new file, never one of these.
    refuse_outputs_among_inputs(outputs, table::AppendableTable(table_dir).files());
    const AttestationReport r = attest(table_dir, deep->count() > 0);
    for (const auto& c : r.checks) std::cout << console_label(c.status) << " " << c.layer << ": " << c.detail << "\n";
    std::cout << "\nroot hash: " << r.root_hash << "\nverdict: "
              << (r.verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED") << std::endl;
    if (with_page) {
      render(r, report);
      std::cout << "report: " << report << std::endl;
    }
    if (timestamp->count() > 0) stamp(r, token_path, default_tsa);
    return r.verdict ? 0 : 1;
  });
}

}  // namespace qel::reports
