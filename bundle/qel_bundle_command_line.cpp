/*
 * Parses the qel_bundle command line with CLI11 and runs exactly one of four subcommands through
 * the bundle library, printing what list and verify return. bundle_command declares every
 * subcommand's options into locals they share, parses, puts the output guards in place and only
 * then dispatches on whichever subcommand parsed. run_qel_bundle wraps it in run_top_level, which
 * gives the statuses its header lists.
 */
#include "bundle/qel_bundle_command_line.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>

#include "bundle/bundle_create.h"
#include "bundle/bundle_read.h"
#include "bundle/manifest_record.h"
#include "common/checked_standard_output.h"
#include "common/cli_converters.h"
#include "common/printed_forms.h"
#include "common/program_top_level.h"
#include "common/py_text.h"
#include "common/standard_output.h"
#include "container/output_target.h"

namespace qel::bundle {
namespace {

// Set as the footer of the program's help and again of extract's, since extract is where this
// check refuses entries.
const char* const kSymlinkNote =
    "Each entry's path is checked before the entry is written (also by 'qel decompress' of a bundle): a name "
    "leading out of the output folder, a symbolic link at the destination, and a symbolic link inside the "
    "output folder that leads out of it (even one of your own, such as data -> /mnt/big/data) are refused "
    "as 'unsafe entry path'.";

// Prints one line per manifest record: the name padded to 40 characters, the size right-aligned in
// 12 columns and the stored bytes in 10, both with thousands separators, then the codec. For
// example, an entry of 11,700 bytes puts six spaces before "11,700".
void print_list(const nlohmann::ordered_json& manifest) {
  for (const auto& record : manifest_records(manifest)) {
    // Padded by characters of the name as text, printed as the name's bytes.
    std::cout << py::file_name_from_text(pad_right(text_member(record, "name"), 40)) << " "
              << pad_left(with_commas(integer_member(record, "size")), 12) << " -> "
              << pad_left(with_commas(integer_member(record, "qel_bytes")), 10) << " B  "
              << text_member(record, "codec") << std::endl;
    check_standard_output();  // a refused line stops the listing
  }
}

// require_subcommand(1, 1) makes CLI11 treat no subcommand, or a second one, as a usage error.
int bundle_command(const std::vector<std::string>& words) {
  CLI::App app{"", "qel_bundle"};
  app.require_subcommand(1, 1);
  app.footer(kSymlinkNote);

  // Every subcommand writes into these shared locals, so a value left unset keeps its default; for
  // create, bundle stays empty and the refusal check below is skipped.
  std::string out, bundle, outdir = ".", entry;
  std::vector<std::string> inputs;
  CLI::App* create_cmd = app.add_subcommand("create");
  create_cmd->add_option("out", out)->required();
  create_cmd->add_option("inputs", inputs)->required()->expected(1, -1);
  CLI::App* list_cmd = app.add_subcommand("list");
  list_cmd->add_option("bundle", bundle)->required();
  CLI::App* extract_cmd = app.add_subcommand("extract");
  extract_cmd->add_option("bundle", bundle)->required();
  // Kept as an Option so that count() can tell an entry given as an empty name apart from no entry
  // at all.
  CLI::Option* entry_opt = extract_cmd->add_option("entry", entry);
  extract_cmd->add_option("-C,--outdir", outdir)->default_str(".");
  extract_cmd->footer(kSymlinkNote);
  CLI::App* verify_cmd = app.add_subcommand("verify");
  verify_cmd->add_option("bundle", bundle)->required();

  // CLI11's vector parse takes the arguments in reverse order, so the words are reversed before
  // parsing.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  if (const auto status = parse_or_exit_status(app, reversed)) return *status;
  // A bundle sent to standard output is all that goes there.
  const MessagesOffOutputs messages_off_outputs({out});
  // What is printed must not land in the bundle read (`>> bundle`).
  if (!bundle.empty()) refuse_outputs_among_inputs({}, {bundle});

  if (create_cmd->parsed()) {
    create(out, inputs);
  } else if (list_cmd->parsed()) {
    print_list(list_entries(bundle));
  } else if (extract_cmd->parsed()) {
    std::optional<std::string> selected;
    if (entry_opt->count() > 0) selected = entry;
    extract(bundle, outdir, selected);
  } else if (verify_cmd->parsed()) {
    // FAIL prints its details to standard output and gives status 1, not an error line.
    auto [ok, details] = verify(bundle);
    std::cout << (ok ? "OK: " : "FAIL: ") << details << std::endl;
    return ok ? 0 : 1;
  }
  return 0;
}

}  // namespace

int run_qel_bundle(const std::vector<std::string>& words) {
  return run_top_level([&] { return bundle_command(words); });
}

}  // namespace qel::bundle
