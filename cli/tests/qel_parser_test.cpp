/*
 * Tests call parse_command_line directly, without starting a process, and read the parsed record
 * through ParsedArgs (fields, text, integer, words, flag). Valid command lines are checked for
 * their defaults, for which fields each subcommand's record holds, and for how repeatable and
 * repeated options settle. Invalid lines, help and version end the parse by throwing ParserExit,
 * and only its status is compared. The last test covers decode_delimiter_escapes, which turns a
 * typed --delim into the byte it names or throws TextDecodingError.
 */
#include "cli/qel_parser.h"

#include <gtest/gtest.h>

#include "cli/delimiter_escapes.h"
#include "common/errors.h"

namespace qel::cli {
namespace {

// Only for lines expected to parse: a usage error, --help or --version throws ParserExit out of
// this helper and fails the test.
ParsedArgs parse(std::vector<std::string> words) { return parse_command_line(words); }

// Captures both streams so that help and usage text do not fill the test log, and ends both
// captures whatever happened, so the next call can start its own. The -1 start means a line that
// parses without throwing fails any case expecting 0 or 2.
int parse_status(std::vector<std::string> words) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = -1;
  try {
    parse_command_line(words);
  } catch (const ParserExit& e) {
    status = e.status;
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return status;
}

TEST(CommandLine, CompressDefaults) {
  auto a = parse({"compress", "auto", "in.ndjson", "out.qel"});
  EXPECT_EQ(a.cmd, "compress");
  // The whole record dumped as one string pins every default and the key order at once, e.g.
  // preset 9 with the xz back-end, a 500000-line chunk, and a comma delimiter.
  EXPECT_EQ(a.fields.dump(),
            R"({"domain":"auto","input":"in.ndjson","output":"out.qel","templates":null,"preset":9,)"
            R"("max_lines":null,"delim":",","quoted":false,"backend":"xz","optimize":"size","stream":false,)"
            R"("chunk_lines":500000,"bloom":false,"row_group":null,"keep_queryable":false,"block_backend":"auto",)"
            R"("header":false,"no_header":false})");
}

TEST(CommandLine, RecordsHoldOnlyTheirSubcommandsFields) {
  // A decompress record has no compress options, only its two positionals; an arrow output left
  // out is present as null, beside a format that defaults to ipc.
  auto d = parse({"decompress", "a.qel", "a.out"});
  EXPECT_EQ(d.fields.dump(), R"({"input":"a.qel","output":"a.out"})");
  auto arrow = parse({"arrow", "in.qel"});
  EXPECT_TRUE(arrow.fields["output"].is_null());
  EXPECT_EQ(arrow.text("format"), "ipc");
}

TEST(CommandLine, RepeatablesWordListsAndRest) {
  auto q = parse({"query", "f.qel", "--where", "0:1:5", "--where", "price:10:20", "--limit", "5"});
  EXPECT_EQ(q.words("where"), (std::vector<std::string>{"0:1:5", "price:10:20"}));
  EXPECT_TRUE(q.fields["eq"].is_null());
  EXPECT_EQ(q.integer("limit"), 5);
  // A zero limit is accepted as a number, not treated as "no value".
  EXPECT_EQ(parse({"query", "f", "--limit", "0"}).integer("limit"), 0);
  // Edge values with a meaning of their own are taken as given.
  EXPECT_EQ(parse({"query", "f", "--limit=-5"}).integer("limit"), -5);
  EXPECT_EQ(parse({"compress", "vcf", "a", "b", "--max-lines", "-3"}).integer("max_lines"), -3);
  EXPECT_EQ(parse({"bench", "vcf", "a", "--max-lines", "0"}).integer("max_lines"), 0);
  EXPECT_EQ(parse({"compress", "log", "a", "b", "--stream", "--chunk-lines", "0"}).integer("chunk_lines"), 0);
  EXPECT_EQ(parse({"fetch", "http://x/y", "o.qel", "--chunk-lines", "0"}).integer("chunk_lines"), 0);

  auto o = parse({"optimize", "compress", "a.npy", "a.qelo", "--bound", "0.5"});
  // Everything after "optimize" is kept word for word, options such as --bound included, rather
  // than parsed here.
  EXPECT_EQ(o.words("rest"), (std::vector<std::string>{"compress", "a.npy", "a.qelo", "--bound", "0.5"}));
  EXPECT_TRUE(parse({"optimize"}).words("rest").empty());

  auto b = parse({"bundle", "out.qel", "a", "b", "c"});
  EXPECT_EQ(b.words("inputs"), (std::vector<std::string>{"a", "b", "c"}));

  // The domain is an optional last positional of fetch that falls back to auto when it is left
  // out.
  EXPECT_EQ(parse({"fetch", "http://x/y", "o.qel"}).text("domain"), "auto");
  EXPECT_EQ(parse({"fetch", "http://x/y", "o.qel", "log"}).text("domain"), "log");
  EXPECT_EQ(parse({"compress", "log", "a", "b", "--stream", "--chunk-lines", "1"}).integer("chunk_lines"), 1);
  // The preset's range follows the back-end: xz's 0 to 9, zstd's levels up to 22.
  EXPECT_EQ(parse({"compress", "log", "a", "b", "--backend", "zstd", "--preset", "22"}).integer("preset"), 22);
  EXPECT_EQ(parse({"fetch", "http://x/y", "o.qel", "--preset", "0"}).integer("preset"), 0);
  EXPECT_EQ(parse({"migrate", "a", "b", "--workers", "0"}).integer("workers"), 0);
}

TEST(CommandLine, UsageErrorsHelpAndVersion) {
  struct Case { std::vector<std::string> words; int status; };
  // Status 2 is every usage error and 0 is help or version. Numbers must be plain decimal ("1e3"
  // and "0x10" fail), a preset must fit its back-end (xz 10 and zstd 23 fail, while zstd 22 passes
  // above), boolean flags take no "=value", an option before the subcommand is refused, and
  // --header conflicts with --no-header.
  const Case cases[] = {
      {{}, 2},
      {{"--version"}, 0},
      {{"--help"}, 0},
      {{"compress", "--help"}, 0},
      {{"frobnicate"}, 2},
      {{"verify", "auto", "x"}, 2},
      {{"bench", "auto", "x"}, 2},
      {{"fetch", "u", "o", "csv"}, 2},
      {{"query", "f", "--limit", "1e3"}, 2},
      {{"query", "f", "--limit", "0x10"}, 2},
      {{"compress", "log", "a", "b", "--stream", "--chunk-lines", "-1"}, 2},
      {{"compress", "json", "a", "b", "--backend", "xz", "--preset", "10"}, 2},
      {{"fetch", "http://x/y", "o.qel", "--backend", "zstd", "--preset", "23"}, 2},
      {{"compress", "json", "a", "b", "--preset", "nine"}, 2},
      {{"compress", "json", "a", "b", "--backend", "lz4"}, 2},
      {{"compress", "json", "a"}, 2},
      {{"decompress", "a", "b", "c"}, 2},
      {{"bundle", "out.qel"}, 2},
      {{"decompress", "a", "b", "--delim", ";"}, 2},
      {{"compress", "json", "a", "b", "--quoted=false"}, 2},
      {{"compress", "json", "a", "b", "--stream=1"}, 2},
      {{"compress", "json", "a", "b", "--preset", "1", "--preset", "x"}, 2},
      {{"compress", "json", "a", "b", "--delim"}, 2},
      {{"--preset", "3", "compress", "json", "a", "b"}, 2},
      {{"decompress", "a", "b", "extra"}, 2},
      {{"compress", "qcolumnar", "a", "b", "--header", "--no-header"}, 2},
      {{"verify", "qcolumnar", "a", "--header"}, 2},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined words only label a failing case.
    for (const auto& w : c.words) joined += w + " ";
    EXPECT_EQ(parse_status(c.words), c.status) << joined;
  }
}

// An option given twice keeps its last value, as with --delim typed again to
// correct a mistake; repeatable options keep every value.
TEST(CommandLine, RepeatedOptionsKeepTheLastValue) {
  // The last of each repeated option wins: preset 3 then 5 gives 5. A lone backslash as an earlier
  // --delim does not stop the parse, and a flag given twice is simply set.
  auto c = parse({"compress", "columnar", "a", "b", "--preset", "3", "--delim", "\\", "--backend", "zstd",
                  "--preset", "5", "--delim", ";", "--backend", "xz", "--quoted", "--quoted"});
  EXPECT_EQ(c.integer("preset"), 5);
  EXPECT_EQ(c.text("delim"), ";");
  EXPECT_EQ(c.text("backend"), "xz");
  EXPECT_TRUE(c.flag("quoted"));
  auto q = parse({"query", "f", "--limit", "5", "--limit", "7", "--select", "a", "--select", "b", "--where", "0:1:2"});
  EXPECT_EQ(q.integer("limit"), 7);
  // --select is not repeatable, so its second value replaces the first, while --where collects
  // values in a list even when given once.
  EXPECT_EQ(q.text("select"), "b");
  EXPECT_EQ(q.words("where"), (std::vector<std::string>{"0:1:2"}));
  // Option values that look like other things stay values.
  EXPECT_EQ(parse({"compress", "columnar", "a", "b", "--delim", "-"}).text("delim"), "-");
  EXPECT_EQ(parse({"compress", "columnar", "a", "b", "--delim=-"}).text("delim"), "-");
  EXPECT_EQ(parse({"compress", "columnar", "a", "b", "--delim", "info"}).text("delim"), "info");
  EXPECT_EQ(parse({"decompress", "a", "info"}).text("output"), "info");
  // An option may come between the subcommand and its positionals, and "--" ends option parsing,
  // so "a" is the input.
  EXPECT_EQ(parse({"compress", "--delim", ";", "columnar", "--", "a", "b"}).text("input"), "a");
  // Bytes outside ASCII in a path pass through unchanged.
  EXPECT_EQ(parse({"decompress", "\xc3\xa9t\xc3\xa9.qel", "x"}).text("input"), "\xc3\xa9t\xc3\xa9.qel");
}

TEST(DelimiterEscapes, ResolvesLikeAStringLiteral) {
  struct Case { std::string typed, want; };
  // Unknown escapes such as \q keep their backslash, octal \101 gives "A", and \N{...} names match
  // without regard to case ("unit separator").
  const Case cases[] = {
      {"\\t", "\t"}, {"\\\\", "\\"}, {"\\x1f", "\x1f"}, {";", ";"}, {"\\101", "A"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\\u00e9", "\xe9"}, {"\\N{CHARACTER TABULATION}", "\t"}, {"\\N{unit separator}", "\x1f"}, {"\\N{LATIN SMALL LETTER E WITH ACUTE}", "\xe9"},
      {"\\q", "\\q"}, {"|", "|"}, {"\\'", "'"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_delimiter_escapes(c.typed), c.want) << c.typed;
  // Each malformed escape throws: a trailing backslash, too few or non-hex digits, a code point
  // above the Unicode range, an unknown name, or an unclosed brace.
  for (const char* bad : {"\\", "\\x1", "\\xzz", "\\u12", "\\U00110000", "\\N{NOT A REAL NAME}", "\\N{"})
    EXPECT_THROW(decode_delimiter_escapes(bad), TextDecodingError) << bad;
}

}  // namespace
}  // namespace qel::cli
