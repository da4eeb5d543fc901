/*
 * Parses the delta-qel command line into exactly one of three subcommands, tier, rehydrate or
 * list, each taking a table folder, and runs it inside run_top_level. The list subcommand prints
 * every active file, marked "[qel] " when only its container exists as a regular file and "[pq ] "
 * otherwise.
 */
#include "agents/delta_qel_command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "agents/delta_qel.h"
#include "common/cli_converters.h"
#include "common/program_top_level.h"

namespace qel::delta {
namespace {

int delta_command(const std::vector<std::string>& words) {
  CLI::App app{"Delta-Lake-aware QEL cold tiering", "delta-qel"};
  std::string table, row_group_text;
  CLI::App* tier = app.add_subcommand("tier");
  tier->add_option("table", table)->required();
  add_plain_flag(*tier, "--delete-original");
  add_plain_flag(*tier, "--dry-run");
  add_strict_integer_option(*tier, "--row-group", row_group_text, at_least(1));
  CLI::App* rehydrate_cmd = app.add_subcommand("rehydrate");
  rehydrate_cmd->add_option("table", table)->required();
  CLI::App* list = app.add_subcommand("list");
  list->add_option("table", table)->required();
  app.require_subcommand(1);

  // The first word is the program name and is dropped.
  std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  // With no arguments at all, the usage error is printed here with status 2, before CLI11 parses
  // anything.
  if (args.empty()) {
    // Named after the parsed argument that holds the command.
    std::cerr << usage_error_text(app, "the following arguments are required: cmd");
    return 2;
  }
  // CLI11's vector form of parse takes the arguments in reverse order.
  std::reverse(args.begin(), args.end());
  // A status from parsing, such as for help or a bad argument, is returned as it is.
  if (const auto status = parse_or_exit_status(app, args)) return *status;

  if (list->parsed()) {
    const std::vector<std::string> active = active_data_files(table);
    refuse_printing_into_table(table, active);
    for (const std::string& path : active) {
      std::error_code ignored;
      // An error while checking either file counts as false, so such a file is listed as "[pq ] ".
      const bool stored = std::filesystem::is_regular_file(path + std::string(QEL_SUFFIX), ignored) &&
                          !std::filesystem::is_regular_file(path, ignored);
      std::cout << (stored ? "[qel] " : "[pq ] ") << path << '\n';
    }
    std::cout.flush();
  } else if (tier->parsed()) {
    TierOptions options;
    options.delete_original = tier->get_option("--delete-original")->count() > 0;
    options.dry_run = tier->get_option("--dry-run")->count() > 0;
    // row_group is set only when --row-group was given.
    if (!row_group_text.empty()) options.row_group = *strict_integer(row_group_text);
    tier_table(table, options);
  } else {
    // require_subcommand(1) leaves rehydrate as the only other subcommand that can have been
    // parsed.
    rehydrate(table);
  }
  return 0;
}

}  // namespace

int run_delta_qel(const std::vector<std::string>& words) {
  return run_top_level([&] { return delta_command(words); });
}

}  // namespace qel::delta
