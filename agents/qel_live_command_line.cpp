#include "agents/qel_live_command_line.h"

#include <signal.h>
#include <CLI/CLI.hpp>

#include <iostream>

#include "agents/live_ingest.h"
#include "common/cli_converters.h"
#include "common/program_top_level.h"

namespace qel::agents {

int run_qel_live(const std::vector<std::string>& words) {
  return run_top_level([&] {
    CLI::App app{"", "qel_live"};
    std::string table_dir, batch_lines = "50000", batch_secs = "30.0", row_group;
    app.add_option("table_dir", table_dir)->required();
    // Any count and any age but NaN has a meaning: a count of 1 or less, or
    // an age of 0 or less (-inf too), seals every line as a segment of its
    // own; an age of inf seals by count and at the end only.
    add_strict_integer_option(app, "--batch-lines", batch_lines, any_integer())->default_str("50000");
    add_strict_real_option(app, "--batch-secs", batch_secs, any_real())->default_str("30.0");
    CLI::Option* row_group_opt = add_strict_integer_option(app, "--row-group", row_group, at_least(1));
    app.footer(
        "--batch-lines 1 or less, or --batch-secs 0 or less (-inf too), makes every\n"
        "line a segment of its own; --batch-secs inf seals batches by their line\n"
        "count and at the end of input only.");

    std::vector<std::string> reversed(words.rbegin(), words.rend());
    if (const auto status = parse_or_exit_status(app, reversed)) return *status;
    LiveOptions options;
    options.batch_lines = *strict_integer(batch_lines);
    options.batch_secs = *strict_real(batch_secs);
    if (row_group_opt->count() > 0) options.row_group = *strict_integer(row_group);
    // A write past the file-size limit (`ulimit -f`) must fail as a full disk
    // does rather than end the ingester by SIGXFSZ with every line it read
    // lost: the seal then fails, and what was read is kept and named.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    run_live(table_dir, options);
    return 0;
  });
}

}  // namespace qel::agents
