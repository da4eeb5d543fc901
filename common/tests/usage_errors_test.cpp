// Every program whose command line ends its parse through
// parse_or_exit_status answers a command line it refuses alike: nothing on
// standard output, the usage line of the command being read and an error
// line naming it on standard error, status 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/cli_converters.h"
#include "tests/support/run_program.h"

namespace qel {
namespace {

std::string program(const std::string& name) { return std::string(QEL_TEST_BINARY_DIR) + "/bin/" + name; }

struct Case {
  std::string program;
  std::vector<std::string> words;
  std::string usage;  // the usage line
  std::string error;  // the error line
};

// A usage error is answered before any work: the suite's limit is far above
// what a slow, busy machine needs to start a program and read its words.
constexpr unsigned kUsageErrorSeconds = testing_support::kGenerousWait.count();

// `program` run with `words`: status 2, nothing on standard output, the
// usage line and the error line on standard error. Standard input is empty;
// a program that took the words and ran on (a server serving, an agent
// scanning) is ended by the alarm it inherits, after kUsageErrorSeconds.
void expect_usage_error(const std::string& name, const std::vector<std::string>& words, const std::string& usage,
                        const std::string& error) {
  std::vector<std::string> argv{program(name)};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string shown = name;
  for (const auto& w : words) shown += " " + w;
  SCOPED_TRACE(shown);
  const auto r = testing_support::run_captured(
      argv,
      [] {
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing >= 0) ::dup2(nothing, 0);
        ::alarm(kUsageErrorSeconds);
      },
      [] {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usage + "\n" + error + "\n");
}

TEST(UsageErrors, EveryProgramPrintsItsUsageAndAnErrorLineNamingIt) {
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
  for (const auto& c : cases) expect_usage_error(c.program, c.words, c.usage, c.error);
}

// A number its option has no meaning for is refused where the option is
// read, before any work: a negative count of lines per frame, a zero where
// at least one is needed, a port past 65535, mebibytes whose bytes overflow,
// a preset the back-end has no level for, NaN or an infinity.
TEST(UsageErrors, NumbersOutsideTheirOptionsRangeAreUsageErrors) {
  const std::string qel_compress = "Usage: qel compress [OPTIONS] domain input output";
  const std::string gateway_serve = "Usage: parquet_gateway serve [OPTIONS] root";
  const std::string live = "Usage: qel_live [OPTIONS] table_dir";
  const std::string tier = "Usage: qel-tier [OPTIONS]";
  const std::string doctor = "Usage: qel_doctor scan [OPTIONS] path";
  const std::string migrate = "Usage: qel_migrate [OPTIONS] src dst";
  const Case cases[] = {
      {"qel", {"compress", "json", "a", "b", "--preset", "12"}, qel_compress,
       "qel compress: error: --preset: 12 is out of range for --backend xz (0 to 9)"},
      {"qel", {"compress", "json", "a", "b", "--backend", "zstd", "--preset", "23"}, qel_compress,
       "qel compress: error: --preset: 23 is out of range (0 to 22)"},
      {"qel", {"compress", "json", "a", "b", "--preset", "-1", "--backend", "zstd"}, qel_compress,
       "qel compress: error: --preset: -1 is out of range (0 to 22)"},
      {"qel", {"compress", "json", "a", "b", "--preset", "4294967305"}, qel_compress,
       "qel compress: error: --preset: 4294967305 is out of range (0 to 22)"},
      {"qel", {"compress", "log", "a", "b", "--stream", "--chunk-lines", "-1"}, qel_compress,
       "qel compress: error: --chunk-lines: -1 is out of range (at least 0)"},
      {"qel", {"compress", "qcolumnar", "a", "b", "--row-group", "0"}, qel_compress,
       "qel compress: error: --row-group: 0 is out of range (at least 1)"},
      {"qel", {"verify", "json", "a", "--preset", "10"}, "Usage: qel verify [OPTIONS] domain input",
       "qel verify: error: --preset: 10 is out of range (0 to 9)"},
      {"qel", {"bench", "json", "a", "--backend", "zstd", "--preset", "15"}, "Usage: qel bench [OPTIONS] domain input",
       "qel bench: error: --preset: 15 is out of range (0 to 9)"},
      {"qel", {"fetch", "http://127.0.0.1:9/x", "o.qel", "--preset", "10"},
       "Usage: qel fetch [OPTIONS] url output [domain]",
       "qel fetch: error: --preset: 10 is out of range for --backend xz (0 to 9)"},
      {"qel", {"fetch", "http://127.0.0.1:9/x", "o.qel", "--chunk-lines", "-5"},
       "Usage: qel fetch [OPTIONS] url output [domain]",
       "qel fetch: error: --chunk-lines: -5 is out of range (at least 0)"},
      {"qel", {"migrate", "a", "b", "--workers", "-1"}, "Usage: qel migrate [OPTIONS] src dst",
       "qel migrate: error: --workers: -1 is out of range (at least 0)"},
      {"qel", {"vault", "serve", "c.qel", "--max-reply-mb", "-1"}, "Usage: qel vault serve [OPTIONS] container",
       "qel vault serve: error: --max-reply-mb: -1 is out of range (1 to 1048576)"},
      {"qel", {"vault", "serve", "c.qel", "--port", "65536"}, "Usage: qel vault serve [OPTIONS] container",
       "qel vault serve: error: --port: 65536 is out of range (0 to 65535)"},
      {"qel_desktop", {"--max-reply-mb", "0"}, "Usage: qel_desktop [OPTIONS]",
       "qel_desktop: error: --max-reply-mb: 0 is out of range (1 to 1048576)"},
      {"qel_desktop", {"--port", "-1"}, "Usage: qel_desktop [OPTIONS]",
       "qel_desktop: error: --port: -1 is out of range (0 to 65535)"},
      {"parquet_gateway", {"serve", "d", "--conversion-memory-mb", "-1"}, gateway_serve,
       "parquet_gateway serve: error: --conversion-memory-mb: -1 is out of range (0 to 8796093022207)"},
      {"parquet_gateway", {"serve", "d", "--max-cache-mb", "8796093022208"}, gateway_serve,
       "parquet_gateway serve: error: --max-cache-mb: 8796093022208 is out of range (0 to 8796093022207)"},
      {"parquet_gateway", {"serve", "d", "--port", "70000"}, gateway_serve,
       "parquet_gateway serve: error: --port: 70000 is out of range (0 to 65535)"},
      {"parquet_gateway", {"tier", "d", "--row-group", "-3"}, "Usage: parquet_gateway tier [OPTIONS] root",
       "parquet_gateway tier: error: --row-group: -3 is out of range (at least 1)"},
      {"delta_qel", {"tier", "T", "--row-group", "0"}, "Usage: delta-qel tier [OPTIONS] table",
       "delta-qel tier: error: --row-group: 0 is out of range (at least 1)"},
      {"qel_live", {"t", "--batch-secs", "nan"}, live,
       "qel_live: error: --batch-secs: nan is out of range (-inf to inf)"},
      {"qel_live", {"t", "--row-group", "0"}, live, "qel_live: error: --row-group: 0 is out of range (at least 1)"},
      {"qel_tier", {"--bucket", "b", "--interval", "-1"}, tier,
       "qel-tier: error: --interval: -1 is out of range (at least 0)"},
      {"qel_tier", {"--bucket", "b", "--older-than", "5 days"}, tier,
       "qel-tier: error: --older-than: invalid duration: '5 days' (seconds, or a number followed by s, m, h, d or w)"},
      {"qel_tier", {"--bucket", "b", "--older-than=-1 day"}, tier,
       "qel-tier: error: --older-than: invalid duration: '-1 day' (seconds, or a number followed by s, m, h, d or w)"},
      {"qel_tier", {"--bucket", "b", "--older-than", "-1e30d"}, tier,
       "qel-tier: error: --older-than: -1e30d is out of range (-9.2e18 to 9.2e18 seconds)"},
      {"qel_tier", {"--bucket", "b", "--older-than=-9223372036854775808"}, tier,
       "qel-tier: error: --older-than: -9223372036854775808 is out of range (-9.2e18 to 9.2e18 seconds)"},
      {"qel_tier", {"--bucket", "b", "--older-than", "1e400s"}, tier,
       "qel-tier: error: --older-than: 1e400s is out of range (-9.2e18 to 9.2e18 seconds)"},
      {"qel_tier", {"--bucket", "b", "--now", "inf"}, tier, "qel-tier: error: --now: inf is out of range (a finite number)"},
      {"qel_tier", {"--bucket", "b", "--now", "soon"}, tier, "qel-tier: error: --now: invalid float value: 'soon'"},
      {"qel_doctor", {"scan", "d", "--sample-mb", "0"}, doctor,
       "qel_doctor scan: error: --sample-mb: 0 is out of range (1 to 8796093022207, or negative for the whole file)"},
      {"qel_doctor", {"scan", "d", "--sample-mb=8796093022208"}, doctor,
       "qel_doctor scan: error: --sample-mb: 8796093022208 is out of range (1 to 8796093022207, or negative for the "
       "whole file)"},
      {"qel_doctor", {"scan", "d", "--rate-storage", "-0.5"}, doctor,
       "qel_doctor scan: error: --rate-storage: -0.5 is out of range (0 to 1000000)"},
      {"qel_migrate", {"a", "b", "--workers", "0"}, migrate, "qel_migrate: error: --workers: 0 is out of range (at least 1)"},
      {"qel_migrate", {"a", "b", "--timeout", "0"}, migrate, "qel_migrate: error: --timeout: 0 is out of range (more than 0)"},
      {"qel_migrate", {"a", "b", "--project-tb", "-1"}, migrate,
       "qel_migrate: error: --project-tb: -1 is out of range (at least 0)"},
  };
  for (const auto& c : cases) expect_usage_error(c.program, c.words, c.usage, c.error);
}

// Each number option reads every spelling of a number by one rule, so the
// spellings of one value are refused alike: a number past the largest
// double is the infinity of its sign (refused where the option refuses
// inf, in the same words), NaN is in no range, and a text that is no number
// is refused as such.
TEST(UsageErrors, EverySpellingOfANumberIsJudgedByItsOptionsOneRule) {
  const std::string live = "Usage: qel_live [OPTIONS] table_dir";
  const std::string tier = "Usage: qel-tier [OPTIONS]";
  const std::string no_duration = " (seconds, or a number followed by s, m, h, d or w)";
  struct Option {
    std::string program;
    std::vector<std::string> before;  // the words before the option
    std::string option;
    std::string usage;
    std::vector<std::pair<std::string, std::string>> refused;  // a spelling, the error after "OPTION: "
  };
  const Option options[] = {
      {"qel_live",
       {"t"},
       "--batch-secs",
       live,
       {{"nan", "nan is out of range (-inf to inf)"},
        {"-NaN", "-NaN is out of range (-inf to inf)"},
        {"soon", "invalid float value: 'soon'"},
        {"+-1", "invalid float value: '+-1'"},
        {"1e", "invalid float value: '1e'"},
        {"0x1p3", "invalid float value: '0x1p3'"}}},
      {"qel_tier",
       {"--bucket", "b"},
       "--now",
       tier,
       {{"inf", "inf is out of range (a finite number)"},
        {"-Infinity", "-Infinity is out of range (a finite number)"},
        {"1e400", "1e400 is out of range (a finite number)"},
        {"-1e400", "-1e400 is out of range (a finite number)"},
        {"nan", "nan is out of range (a finite number)"},
        {"soon", "invalid float value: 'soon'"}}},
      {"qel_tier",
       {"--bucket", "b"},
       "--older-than",
       tier,
       {{"inf", "inf is out of range (-9.2e18 to 9.2e18 seconds)"},
        {"-inf", "-inf is out of range (-9.2e18 to 9.2e18 seconds)"},
        {"infd", "infd is out of range (-9.2e18 to 9.2e18 seconds)"},
        {"1e400", "1e400 is out of range (-9.2e18 to 9.2e18 seconds)"},
        {"1e400s", "1e400s is out of range (-9.2e18 to 9.2e18 seconds)"},
        {"-1E400W", "-1E400W is out of range (-9.2e18 to 9.2e18 seconds)"},
        {"2e13w", "2e13w is out of range (-9.2e18 to 9.2e18 seconds)"},
        {"nan", "nan is out of range (-9.2e18 to 9.2e18 seconds)"},
        {"5 days", "invalid duration: '5 days'" + no_duration},
        {"+-1d", "invalid duration: '+-1d'" + no_duration}}},
  };
  for (const Option& o : options)
    for (const auto& [spelling, error] : o.refused) {
      std::vector<std::string> words = o.before;
      words.push_back(o.option + "=" + spelling);
      const std::string name = o.program == "qel_tier" ? "qel-tier" : o.program;
      expect_usage_error(o.program, words, o.usage, name + ": error: " + o.option + ": " + error);
    }
}

TEST(UsageErrors, HelpStillGoesToStandardOutputWithStatusZero) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{program("qel_bundle"), "--help"}, {program("delta_qel"), "tier", "--help"},
        {program("qel"), "compress", "--help"}}) {
    SCOPED_TRACE(argv[1]);
    const auto r = testing_support::run_program(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r.out;
  }
}

// Where an edge value (0, a negative number) has a meaning of its own, the
// help says it below the options.
TEST(UsageErrors, HelpSaysWhatEdgeValuesMean) {
  const struct {
    std::string program;
    std::vector<std::string> words;
    std::string says;
  } cases[] = {
      {"qel", {"compress", "--help"}, "past the end keeps all, a negative -N all but the last N."},
      {"qel", {"compress", "--help"}, "--chunk-lines 0 makes every line a frame of its own"},
      {"qel", {"verify", "--help"}, "--max-lines N keeps the first N lines, as a slice end: 0 keeps none"},
      {"qel", {"bench", "--help"}, "--max-lines N keeps the first N lines"},
      {"qel", {"fetch", "--help"}, "--chunk-lines 0 makes every line a frame of its own"},
      {"qel", {"query", "--help"}, "every row but the last N, then the cut note"},
      {"qel_live", {"--help"}, "--batch-lines 1 or less, or --batch-secs 0 or less (-inf too), makes every\n"},
      {"qel_live", {"--help"}, "--batch-secs inf seals batches by their line\ncount and at the end of input only."},
      {"qel_tier", {"--help"}, "a negative one (-5d) also those modified up to 5 days in the future."},
      {"qel_doctor", {"scan", "--help"}, "--sample-mb -1 (any negative count) measures each file whole"},
      {"qel_doctor", {"scan", "--help"}, "--max-files 1 or less measures the first candidate alone"},
      {"qel_optimize", {}, "A bound of 0, a negative one or nan keeps the column lossless"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{program(c.program)};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(c.program + " " + (c.words.empty() ? "" : c.words[0]));
    const auto r = testing_support::run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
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
