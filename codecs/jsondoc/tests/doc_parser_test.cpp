// The document parser: skeleton, column tape and columns of accepted shapes,
// the shapes it gives up on, path identity and unbounded nesting.
#include "codecs/jsondoc/doc_parser.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/printed_forms.h"

namespace qel {
namespace {

// Columns shown as "tok|tok;tok" (columns split by ';', tokens by '|').
std::string columns_text(const ParsedDocument& doc) {
  std::string out;
  for (std::size_t c = 0; c < doc.columns.size(); ++c) {
    if (c) out += ';';
    for (char ch : doc.columns[c].chunk) out += ch == '\n' ? '|' : ch;
  }
  return out;
}

TEST(DocParser, AcceptedShapes) {
  struct Case { std::string text; std::string skeleton_hex; std::string colids_hex; std::string columns; };
  const Case cases[] = {
      {"[]", "5b5d", "", ""},
      {"42", "00", "00", "42"},
      {"  [1]\n", "20205b005d0a", "00", "1"},
      {"{\"a\": 1, \"b\": [true, null], \"a\": 2}\n",
       "7b2261223a20002c202262223a205b002c20005d2c202261223a20007d0a", "00010100", "1|2;true|null"},
      {"[1}", "5b007d", "00", "1"},
      {"{]", "7b5d", "", ""},
      {"[1,]", "5b002c5d", "00", "1"},
      {"{\"a\":1,}", "7b2261223a002c7d", "00", "1"},
      {"[true1]", "5b00005d", "0000", "true|1"},
      {"-", "00", "00", "-"},
      {"1-2", "00", "00", "1-2"},
      // A name without a colon: its value stays under the path before it.
      {"{\"a\" 1}", "7b22612220007d", "00", "1"},
      {"{\"y\":{\"a\":1},\"y\":{\"a\" 2}}", "7b2279223a7b2261223a007d2c2279223a7b22612220007d7d", "0001", "1;2"},
      // Raw tab and carriage return pass into a string value unchanged.
      {"[\"a\tb\rc\"]", "5b005d", "00", "\"a\tb\rc\""},
      // After "]" the value path stays the one set inside the closed array.
      {"[[1] 2]", "5b5b005d20005d", "0000", "1|2"},
      // The same decoded name (one written with an escape) is one path.
      {"{\"\\u0061\":1,\"a\":2}", "7b225c7530303631223a002c2261223a007d", "0000", "1|2"},
      // Paths compare as texts: member "a/b" is member "b" of member "a".
      {"{\"a\":{\"b\":1},\"a/b\":2,\"a\\/b\":3}", "7b2261223a7b2262223a007d2c22612f62223a002c22615c2f62223a007d",
       "000000", "1|2|3"},
      // An array's elements and a member named "*" share the text "/x/*".
      {"{\"x\":[1],\"x/*\":2}", "7b2278223a5b005d2c22782f2a223a007d", "0000", "1|2"},
      // Distinct paths get ids in order of their first value.
      {"{\"b\":\"x\",\"a\":[1.5,-2e3,\"z\"],\"b\":false}",
       "7b2262223a002c2261223a5b002c002c005d2c2262223a007d", "0001010100", "\"x\"|false;1.5|-2e3|\"z\""},
      {"\"\xC3\xA9\"", "00", "00", "\"\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = _parse(c.text);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(to_hex(doc->skeleton), c.skeleton_hex);
    EXPECT_EQ(to_hex(doc->colids), c.colids_hex);
    EXPECT_EQ(columns_text(*doc), c.columns);
  }
}

TEST(DocParser, RefusedShapes) {
  const std::string cases[] = {
      "",
      " \n\t ",
      "{\"a\":1}\n{\"a\":2}\n",          // JSON lines: content after the document
      "\xEF\xBB\xBF{}",                  // byte-order mark starts no token
      "{:1}",                            // colon with no pending name
      "[1:2]",                           // colon inside an array
      "[\"a\nb\"]",                      // raw line feed in a string value
      "{\"a\nb\":1}",                    // raw control character in a name
      "{\"a\tb\":1}",
      "{\"\\x\":1}",                     // malformed escapes in a name
      "{\"\\u12g4\":1}",
      "{\"\\u12\":1}",
      "[\"abc",                          // unterminated
      "[\"abc\\",                        // backslash as the last character
      "[1",                              // container left open
      "]", "1]", ",", "1,", ":",         // closer or separator with nothing open
      "[truex]", "[tru]", "+1", ".5", "NaN", "[Infinity]",
      "1 2", "[] []",
  };
  for (const auto& text : cases) EXPECT_FALSE(_parse(text).has_value()) << testing::PrintToString(text);
}

TEST(DocParser, ScanString) {
  EXPECT_EQ(_scan_string("\"ab\"cd", 0), 4u);
  EXPECT_EQ(_scan_string("x\"a\\\"b\"", 1), 7u);
  EXPECT_EQ(_scan_string("\"\\\\\"", 0), 4u);
  try {
    _scan_string("\"ab\\\"", 0);
    FAIL() << "no error";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "unterminated string");
  }
}

// Nesting lives on the heap and paths are interned: 100,000 levels parse
// without deep recursion or a path text per level.
TEST(DocParser, DeepNesting) {
  const std::size_t depth = 100000;
  std::string text = std::string(depth, '[') + "7" + std::string(depth, ']');
  auto doc = _parse(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->skeleton.size(), 2 * depth + 1);
  EXPECT_EQ(columns_text(*doc), "7");

  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
  objects += "\"v\"" + std::string(depth, '}');
  doc = _parse(objects);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(columns_text(*doc), "\"v\"");

  EXPECT_FALSE(_parse(std::string(depth, '[')).has_value());
}

}  // namespace
}  // namespace qel
