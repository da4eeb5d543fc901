// JSON text against what Python's json.dumps writes for the same values:
// shortest reals, big integers, escapes with and without ensure_ascii, sorted
// members in code point order, and indented layouts.
#include "common/json_text.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

JsonStyle with(bool sort_keys, bool ensure_ascii, int indent) {
  JsonStyle style;
  style.sort_keys = sort_keys;
  style.ensure_ascii = ensure_ascii;
  style.indent = indent;
  return style;
}

TEST(JsonText, MatchesPythonDumps) {
  const JsonStyle plain, compact = JsonStyle::compact(), compact_utf8 = JsonStyle::compact_utf8();
  const JsonStyle sorted = with(true, true, -1), indent2 = with(false, true, 2), indent0 = with(true, false, 0);
  const std::string reals =
      "[1e22, 5e-324, 0.30000000000000004, -0.0, 1e16, 1e15, 0.0001, 1.234e-05, 1.7976931348623157e308, "
      "123456789012345678901234567890.0]";
  const std::string escapes = R"("\u007f\u0000\u001f\u2028\ud83d\ude00\u00e9\"\\/\b\f\n\r\t")";
  const std::string object = R"({"b": {"z": [], "a": {}}, "a": [1, {"c": 2, "B": 3}], "\u00e9": 1, "Z": 0})";
  const std::string high_keys = R"({"\uffff": 1, "\ud83d\ude00": 2})";
  struct Case { std::string source; JsonStyle style; std::string want; };
  const Case cases[] = {
      {reals, plain,
       "[1e+22, 5e-324, 0.30000000000000004, -0.0, 1e+16, 1000000000000000.0, 0.0001, 1.234e-05, "
       "1.7976931348623157e+308, 1.2345678901234568e+29]"},
      {"[0, -1, 18446744073709551615, -9223372036854775808, true, false, null]", compact,
       "[0,-1,18446744073709551615,-9223372036854775808,true,false,null]"},
      {escapes, plain, R"("\u007f\u0000\u001f\u2028\ud83d\ude00\u00e9\"\\/\b\f\n\r\t")"},
      {escapes, compact_utf8, "\"\x7f\\u0000\\u001f\xe2\x80\xa8\xf0\x9f\x98\x80\xc3\xa9\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {object, sorted, R"({"Z": 0, "a": [1, {"B": 3, "c": 2}], "b": {"a": {}, "z": []}, "\u00e9": 1})"},
      {object, indent2,
       "{\n  \"b\": {\n    \"z\": [],\n    \"a\": {}\n  },\n  \"a\": [\n    1,\n    {\n      \"c\": 2,\n"
       "      \"B\": 3\n    }\n  ],\n  \"\\u00e9\": 1,\n  \"Z\": 0\n}"},
      {object, indent0,
       "{\n\"Z\": 0,\n\"a\": [\n1,\n{\n\"B\": 3,\n\"c\": 2\n}\n],\n\"b\": {\n\"a\": {},\n\"z\": []\n},\n"
       "\"\xc3\xa9\": 1\n}"},
      {"[[[]]]", indent2, "[\n  [\n    []\n  ]\n]"},
      {high_keys, sorted, R"({"\uffff": 1, "\ud83d\ude00": 2})"},
      {high_keys, compact_utf8, "{\"\xef\xbf\xbf\":1,\"\xf0\x9f\x98\x80\":2}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_text(nlohmann::ordered_json::parse(c.source), c.style), c.want) << c.source;
}

// A file name read with its undecodable bytes escaped is written as
// json.dumps writes such a name (lone surrogates), not as another name.
TEST(JsonText, FileNamesThatAreNotUtf8) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"bad\xed\xb3\xbf\xed\xb3\xbe.csv", R"("bad\udcff\udcfe.csv")"},  // the escaped bytes ff fe
      {"d\xc3\xa9j\xc3\xa0", R"("d\u00e9j\u00e0")"},
      {"raw\xff", R"("raw\u00ff")"},  // a byte not decoded first stays as it always was
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(nlohmann::ordered_json(c.text)), c.want) << c.text;
}

// A value far deeper than any stack could follow by recursion is written
// whole.
TEST(JsonText, WritesAnyDepthWithoutRecursion) {
  constexpr std::size_t depth = 300000;
  nlohmann::ordered_json value = 7;
  std::string opening, closing;
  for (std::size_t i = 0; i < depth; ++i) {
    const bool array = i % 2 == 0;
    nlohmann::ordered_json outer = array ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
    if (array) outer.push_back(std::move(value));
    else outer["k"] = std::move(value);
    value = std::move(outer);
    opening += array ? "]" : "}";  // read backwards below
    closing += array ? "]" : "}";
  }
  std::string want;
  for (auto it = opening.rbegin(); it != opening.rend(); ++it) want += *it == ']' ? "[" : "{\"k\": ";
  want += "7" + closing;
  EXPECT_EQ(json_text(value), want);
}

}  // namespace
}  // namespace qel
