// Records and fields of delimited bytes: line ends of every kind, quoted
// fields with and without quote handling, the leniencies of the usual CSV
// reading (text after a closing quote, a quote inside a bare field, a quoted
// field left open), and where a quote-aware reading puts record ends.
#include "codecs/queryable/delimited_records.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qel {
namespace {

using Records = std::vector<std::vector<std::string>>;

Records read_all(std::string_view bytes, DelimitedSyntax syntax, bool line_feed_after = false) {
  DelimitedRecords records(bytes, syntax, line_feed_after);
  Records out;
  std::vector<std::string_view> fields;
  while (records.next(fields)) out.emplace_back(fields.begin(), fields.end());
  return out;
}

TEST(DelimitedRecords, ReadAsTheUsualCsvReading) {
  const DelimitedSyntax plain{',', false}, quoted{',', true};
  const struct {
    const char* name;
    std::string bytes;
    DelimitedSyntax syntax;
    Records expected;
  } cases[] = {
      {"one record", "a,b", plain, {{"a", "b"}}},
      {"nothing is one empty field", "", plain, {{""}}},
      {"empty fields", ",,", plain, {{"", "", ""}}},
      {"a line end ends the record", "a,b\r\n", plain, {{"a", "b"}}},
      {"every line end", "a\nb\r\nc\rd", plain, {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"an empty record between line ends", "a\r\rb", plain, {{"a"}, {""}, {"b"}}},
      {"quotes are bytes without quote handling", "\"a,b\",c", plain, {{"\"a", "b\"", "c"}}},
      {"a quoted field holds delimiters and line ends", "\"a,b\",\"x\ny\r\nz\",c", quoted,
       {{"a,b", "x\ny\r\nz", "c"}}},
      {"a doubled quote is one quote", "\"say \"\"hi\"\"\",\"\"", quoted, {{"say \"hi\"", ""}}},
      {"text after a closing quote joins the field", "1,\"a\"b,3", quoted, {{"1", "ab", "3"}}},
      {"a blank after a closing quote too", "1,\"a\" ,2", quoted, {{"1", "a ", "2"}}},
      {"a quote inside a bare field is a byte", "1,a\"b,3", quoted, {{"1", "a\"b", "3"}}},
      {"a quote after a blank opens nothing", "1, \"a\",3", quoted, {{"1", " \"a\"", "3"}}},
      {"a closing quote before a line end", "\"a\"\r\"b\"", quoted, {{"a"}, {"b"}}},
      {"a quoted field left open ends with the bytes", "a,\"b\nc", quoted, {{"a", "b\nc"}}},
      {"another delimiter", "a;\"b;c\"", {';', true}, {{"a", "b;c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.bytes, c.syntax), c.expected) << c.name;
}

// A stored record lost the line feed that ended it: a quoted field still
// open at its end held that line feed; anywhere else it only ended the record.
TEST(DelimitedRecords, TheLineFeedAfterTheBytesBelongsToAnOpenQuotedField) {
  const DelimitedSyntax quoted{',', true};
  EXPECT_EQ(read_all("1,\"open", quoted, true), (Records{{"1", "open\n"}}));
  EXPECT_EQ(read_all("1,\"open", quoted, false), (Records{{"1", "open"}}));
  EXPECT_EQ(read_all("1,\"shut\"", quoted, true), (Records{{"1", "shut"}}));
  EXPECT_EQ(read_all("1,2\r", quoted, true), (Records{{"1", "2"}}));
  EXPECT_EQ(first_record_width("a,b\rc", quoted), 2u);
}

TEST(QuoteTracker, KnowsWhetherALineFeedFallsInsideAQuotedField) {
  const struct {
    const char* bytes;
    bool inside;
  } cases[] = {
      {"a,\"b", true},        {"a,\"b\"", false},     {"a,\"b\"\"", true},   {"a,b\"c", false},
      {"a\"b,\"c", true},     {"\"a\"b\"", false},    {"a,\"b\"\rc,\"", true}, {"", false},
  };
  for (const auto& c : cases) {
    QuoteTracker quotes(',');
    quotes.feed(c.bytes);
    EXPECT_EQ(quotes.in_quotes(), c.inside) << c.bytes;
  }
  QuoteTracker quotes(';');
  quotes.feed("a,\"b");  // the comma is no delimiter here: the quote is a byte
  EXPECT_FALSE(quotes.in_quotes());
}

// The counter reads what DelimitedRecords reads, whatever the pieces the
// input comes in: random bytes of the characters that matter, cut anywhere.
TEST(RowCounter, CountsTheRecordsDelimitedRecordsReads) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab,\"\r\n";
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) bytes += alphabet[rng() % alphabet.size()];
    if (bytes.empty()) continue;  // DelimitedRecords reads one empty record there; the counter none
    for (bool quoted : {false, true}) {
      const DelimitedSyntax syntax{',', quoted};
      const Records records = read_all(bytes, syntax);
      std::uint64_t rows = 0;
      for (const auto& r : records) rows += r.size() == records.front().size();
      RowCounter counter(syntax);
      for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t piece = 1 + rng() % 5;
        counter.feed(std::string_view(bytes).substr(at, piece));
        at += piece;
      }
      counter.finish();
      EXPECT_EQ(counter.records(), records.size()) << testing::PrintToString(bytes) << (quoted ? " quoted" : "");
      EXPECT_EQ(counter.rows(), rows) << testing::PrintToString(bytes) << (quoted ? " quoted" : "");
    }
  }
}

// How the quoted fields of an input end: with the delimiter, a line end or
// the end of the input (well formed), with other text after the closing
// quote, or not at all; fed whole or a byte at a time.
TEST(RowCounter, TellsHowQuotedFieldsEnd) {
  const struct {
    const char* bytes;
    std::uint64_t text_after;
    bool open;
  } cases[] = {
      {"a,\"b\",c\n", 0, false},      {"\"a\"\r\n\"b\"\r", 0, false}, {"\"a\"\"b\"", 0, false},
      {"a,\"b\nc\"\n", 0, false},     {"a,b\"c\n", 0, false},           {"\"a\"x,\"b\"y\n", 2, false},
      {"a,\"b\n", 0, true},           {"a,\"b\"\"", 0, true},            {"\"a\"x,\"b", 1, true},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{64}, std::size_t{1}}) {
      RowCounter counter({',', true});
      const std::string_view bytes(c.bytes);
      for (std::size_t at = 0; at < bytes.size(); at += piece) counter.feed(bytes.substr(at, piece));
      counter.finish();
      EXPECT_EQ(counter.text_after_closing_quote(), c.text_after) << testing::PrintToString(c.bytes);
      EXPECT_EQ(counter.open_at_end(), c.open) << testing::PrintToString(c.bytes);
    }
  }
}

}  // namespace
}  // namespace qel
