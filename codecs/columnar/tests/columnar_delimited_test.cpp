// The columnar codec: lossless on any bytes in both quote modes and with any
// one-byte delimiter, columns really separated, and the delimiter checked.
#include <gtest/gtest.h>

#include "codecs/columnar/columnar_delimited.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

using testing::CodecFactory;

// Captures the delimiter and mode by value, so every call builds a fresh codec.
CodecFactory columnar(std::string delimiter, bool quoted) {
  return [=] { return CodecPtr(std::make_unique<ColumnarDelimited>(delimiter, quoted)); };
}

// A table with what real tables hold at their edges: empty cells, a numeric
// column with one odd cell, leading zeros, "-0", "1e5", a very long cell,
// CR LF, invalid UTF-8, a ragged row, an unbalanced quote, no final newline.
testing::NamedInput tricky_table() {
  // Row 60 breaks the numeric amount column with "n/a". The code column cycles through "007",
  // "-0", "1e5" and an empty cell. Every tenth note is a quoted comma, and the next is a
  // 20000-byte cell. After the 120 rows come invalid UTF-8 with an open quote, a one-field row, a
  // seven-field row and a final line of empty fields with no newline.
  std::string t = "id,amount,code,when,note\r\n";
  for (int i = 0; i < 120; ++i) {
    t += std::to_string(1000 + i) + ",";
    t += (i == 60 ? std::string("n/a") : std::to_string(i % 9) + "." + std::to_string(i % 4)) + ",";
    t += (i % 4 == 0 ? "007" : (i % 4 == 1 ? "-0" : (i % 4 == 2 ? "1e5" : ""))) + std::string(",");
    t += "2024-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + " 10:00,";
    t += (i % 10 == 0 ? "\"quoted, with comma\"" : (i % 10 == 1 ? std::string(20000, 'L') : "x")) + std::string("\r\n");
  }
  t += "7,caf\xc3\xa9\xff,\"open quote,,\n";
  t += "8\n";
  t += "9,1,2,3,4,5,6\n";
  t += ",,,,";
  return {"tricky table", t};
}

TEST(ColumnarDelimited, TrickyInputsRoundTripInEveryMode) {
  auto inputs = testing::tricky_inputs();
  inputs.push_back(tricky_table());
  for (const auto& [delimiter, quoted] : std::vector<std::pair<std::string, bool>>{
           {",", false}, {",", true}, {"\t", false}, {";", true}, {"\"", true}, {std::string(1, '\0'), false}}) {
    CodecFactory make = columnar(delimiter, quoted);
    for (const auto& [name, bytes] : inputs) {
      testing::expect_file_roundtrip(make, name, bytes);
      TextLines kept = split_text_lines(bytes, 2);
      // With a limit of 2 lines, the expected result is the first two lines joined again, not the
      // whole input.
      testing::expect_file_roundtrip(make, name + " limited", bytes, 2, join_text_lines(kept.lines, kept.trailing_nl));
      for (std::size_t chunk : {1, 2, 1000}) testing::expect_lines_roundtrip(make, name, bytes, chunk);
    }
    // A fixed seed makes any failing random text reproducible.
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) {
      std::string text = testing::random_lines_text(rng);
      testing::expect_file_roundtrip(make, "random", text);
      testing::expect_lines_roundtrip(make, "random", text, 3);
    }
  }
}

TEST(ColumnarDelimited, SplitsFieldsHonouringQuotesOnlyWhenAsked) {
  struct Case {
    std::string line;
    bool quoted;
    std::vector<std::string> fields;
  };
  // Without quote handling, the comma inside quotes still cuts. A doubled quote stays inside the
  // field, and an open quote runs to the end of the line.
  for (const auto& c : std::vector<Case>{
           {"a,b,,c", false, {"a", "b", "", "c"}},
           {"", false, {""}},
           {"\"a,b\",c", false, {"\"a", "b\"", "c"}},
           {"\"a,b\",c", true, {"\"a,b\"", "c"}},
           {"\"a\"\",b\",c", true, {"\"a\"\",b\"", "c"}},
           {"\"open,1", true, {"\"open,1"}},
           {"x\"y,z", true, {"x\"y", "z"}},
           {"\"q\"z,1", true, {"\"q\"z", "1"}},
       }) {
    auto fields = split_fields(c.line, ',', c.quoted);
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), c.fields) << c.line;
  }
}

// The 400 rows draw their names from four values, so the names column can be an enumeration. Ids
// and scores are numbers, and only the comments vary freely.
TEST(ColumnarDelimited, StoresColumnsApartAndModeled) {
  std::vector<std::string> lines = {"id,name,score,comment"};
  std::mt19937 rng(9);
  const char* names[] = {"user-alpha", "user-beta", "user-gamma", "user-delta"};
  for (int i = 0; i < 400; ++i)
    lines.push_back(std::to_string(5000 + i) + "," + names[rng() % 4] + "," + std::to_string(-(i % 10)) +
                    ",free text " + std::string(static_cast<std::size_t>(i % 7), 'z') + std::to_string(i * 7919 % 1000));
  LinesResult r = ColumnarDelimited(",", false).encode_lines(lines, true);
  EXPECT_EQ(r.stats["columns"], 4);
  EXPECT_EQ(r.streams.get_or_empty("head"), "id,name,score,comment");
  // Names are an enumeration and numbers are binary: only the comments stay text.
  const std::string& text = r.streams.get_or_empty("text");
  EXPECT_EQ(text.find("user"), std::string::npos);
  EXPECT_EQ(text.find("5001"), std::string::npos);
  EXPECT_NE(r.streams.get_or_empty("dict").find("user"), std::string::npos);
  EXPECT_EQ(ColumnarDelimited(",", false).decode(r.streams), join_text_lines(lines, true));
}

TEST(ColumnarDelimited, DecodeTakesTheDelimiterFromTheStreams) {
  LinesResult r = ColumnarDelimited(";", true).encode_lines({"a;b", "1;\"x;y\"", "2;z"}, false);
  // The decoder was built with the default comma, yet it writes ';' because the delimiter is read
  // from meta.
  EXPECT_EQ(ColumnarDelimited().decode(r.streams), "a;b\n1;\"x;y\"\n2;z");
}

TEST(ColumnarDelimited, DelimiterMustBeOneByte) {
  // "" has no byte, and "ab" and the two-byte UTF-8 character both have two, so all three are
  // refused.
  for (const std::string bad : {"", "ab", "\xc3\xa9"}) EXPECT_THROW(ColumnarDelimited(bad, false), InvalidValue) << bad;
  EXPECT_EQ(ColumnarDelimited("|", true).delimiter(), '|');
}

TEST(ColumnarDelimited, HostileStreamsRaiseQELError) {
  // The rows include a quoted comma, a short row and a long row. The decoder is built with the
  // other quote mode, since decoding ignores it.
  LinesResult r = ColumnarDelimited(",", true).encode_lines({"h,k", "1,a", "2,\"b,c\"", "3", "4,d,e"}, true);
  testing::expect_hostile_streams_refused(columnar(",", false), r.streams);
}

}  // namespace
}  // namespace qel
