// Every program whose command line ends its parse through
// parse_or_exit_status answers a command line it refuses alike: nothing on
// standard output, the usage line of the command being read and an error
// line naming it on standard error, status 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cli_converters.h"
#include "tests/support/run_program.h"

namespace qel {
namespace {

using testing_support::run_program;

std::string program(const std::string& name) { return std::string(QEL_TEST_BINARY_DIR) + "/bin/" + name; }

TEST(UsageErrors, EveryProgramPrintsItsUsageAndAnErrorLineNamingIt) {
  struct Case {
    std::string program;
    std::vector<std::string> words;
    std::string usage;  // the usage line
    std::string error;  // the error line
  };
  const Case cases[] = {
      {"qel_bundle", {}, "Usage: qel_bundle [OPTIONS] SUBCOMMAND", "qel_bundle: error: A subcommand is required"},
      {"qel_bundle", {"bogus", "x"}, "Usage: qel_bundle [OPTIONS] SUBCOMMAND",
       "qel_bundle: error: unknown command 'bogus' (choose from create, list, extract, verify)"},
      {"qel_bundle", {"create", "out.qelb"}, "Usage: qel_bundle create [OPTIONS] out inputs...",
       "qel_bundle create: error: inputs is required"},
      {"qel_bundle", {"list", "b.qelb", "--nope"}, "Usage: qel_bundle list [OPTIONS] bundle",
       "qel_bundle list: error: The following argument was not expected: --nope"},
      {"delta_qel", {}, "Usage: delta-qel [OPTIONS] SUBCOMMAND",
       "delta-qel: error: the following arguments are required: cmd"},
      {"delta_qel", {"rehydrate", "T", "--dry-run"}, "Usage: delta-qel rehydrate [OPTIONS] table",
       "delta-qel rehydrate: error: The following argument was not expected: --dry-run"},
      {"delta_qel", {"tier", "T", "--row-group", "x"}, "Usage: delta-qel tier [OPTIONS] table",
       "delta-qel tier: error: --row-group: invalid int value: 'x'"},
      {"qel_migrate", {"src"}, "Usage: qel_migrate [OPTIONS] src dst", "qel_migrate: error: dst is required"},
      {"qel_migrate", {"a", "b", "--workers", "many"}, "Usage: qel_migrate [OPTIONS] src dst",
       "qel_migrate: error: --workers: invalid int value: 'many'"},
      {"parquet_gateway", {"serve", "d", "--port", "x"}, "Usage: parquet_gateway serve [OPTIONS] root",
       "parquet_gateway serve: error: --port: invalid int value: 'x'"},
      {"parquet_gateway", {"shrink", "d"}, "Usage: parquet_gateway [OPTIONS] SUBCOMMAND",
       "parquet_gateway: error: unknown command 'shrink' (choose from serve, tier)"},
      {"qel_tier", {}, "Usage: qel-tier [OPTIONS]", "qel-tier: error: --bucket is required"},
      {"qel_tier", {"--bucket", "b", "--interval", "1.5"}, "Usage: qel-tier [OPTIONS]",
       "qel-tier: error: --interval: invalid int value: '1.5'"},
      {"qel_live", {}, "Usage: qel_live [OPTIONS] table_dir", "qel_live: error: table_dir is required"},
      {"qel_live", {"t", "--batch-secs", "soon"}, "Usage: qel_live [OPTIONS] table_dir",
       "qel_live: error: --batch-secs: invalid float value: 'soon'"},
      {"qel_doctor", {}, "Usage: qel_doctor [OPTIONS] SUBCOMMAND", "qel_doctor: error: A subcommand is required"},
      {"qel_attest", {}, "Usage: qel_attest [OPTIONS] table_dir", "qel_attest: error: table_dir is required"},
      {"qel_desktop", {"--port", "x"}, "Usage: qel_desktop [OPTIONS]",
       "qel_desktop: error: --port: invalid int value: 'x'"},
      {"qel", {}, "Usage: qel [OPTIONS] SUBCOMMAND", "qel: error: A subcommand is required"},
      {"qel", {"compress", "json", "a"}, "Usage: qel compress [OPTIONS] domain input output",
       "qel compress: error: output is required"},
      {"qel", {"compress", "json", "a", "b", "--preset", "nine"}, "Usage: qel compress [OPTIONS] domain input output",
       "qel compress: error: --preset: invalid int value: 'nine'"},
      {"qel", {"vault", "serve"}, "Usage: qel vault serve [OPTIONS] container",
       "qel vault serve: error: container is required"},
      {"qel", {"vault", "serve", "c.qel", "--port", "x"}, "Usage: qel vault serve [OPTIONS] container",
       "qel vault serve: error: --port: invalid int value: 'x'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{program(c.program)};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    std::string shown = c.program;
    for (const auto& w : c.words) shown += " " + w;
    SCOPED_TRACE(shown);
    const auto r = run_program(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.usage + "\n" + c.error + "\n");
  }
}

TEST(UsageErrors, HelpStillGoesToStandardOutputWithStatusZero) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{program("qel_bundle"), "--help"}, {program("delta_qel"), "tier", "--help"},
        {program("qel"), "compress", "--help"}}) {
    SCOPED_TRACE(argv[1]);
    const auto r = run_program(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r.out;
  }
}

// The usage line is the one of the subcommand whose words were being read.
TEST(UsageErrors, TextNamesTheInnermostCommandBegun) {
  CLI::App app{"", "tool"};
  app.require_subcommand(1);
  std::string path;
  app.add_subcommand("put")->add_option("path", path)->required();
  std::vector<std::string> args{"put"};
  try {
    app.parse(args);
    FAIL() << "a missing path parsed";
  } catch (const CLI::ParseError& e) {
    EXPECT_EQ(usage_error_text(app, e.what()), "Usage: tool put [OPTIONS] path\ntool put: error: path is required\n");
  }
}

}  // namespace
}  // namespace qel
