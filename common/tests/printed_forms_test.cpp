#include "common/printed_forms.h"

#include <gtest/gtest.h>

#include "common/json_text.h"

namespace qel {
namespace {

TEST(PrintedForms, ByteStrings) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {std::string("PK\x03\x04", 4), "b'PK\\x03\\x04'"},
      {"ABCDEFG", "b'ABCDEFG'"},
      {"it's", "b\"it's\""},
      {"both ' and \"", "b'both \\' and \"'"},
      {"tab\tnl\ncr\r\\", "b'tab\\tnl\\ncr\\r\\\\'"},
      {"\x7f\xff", "b'\\x7f\\xff'"},
      {"", "b''"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_bytes(c.in), c.out) << c.in;
  EXPECT_EQ(repr_text("caf\xc3\xa9"), "'caf\xc3\xa9'");
}

TEST(PrintedForms, ShortestFloats) {
  struct Case { double in; const char* out; };
  const Case cases[] = {
      {1e16, "1e+16"}, {1e-05, "1e-05"}, {100000.0, "100000.0"}, {0.1, "0.1"}, {0.0001, "0.0001"},
      {123456789012345.6, "123456789012345.6"}, {1.5e300, "1.5e+300"}, {-2.5, "-2.5"}, {0.0, "0.0"},
      {9999999999999998.0, "9999999999999998.0"}, {0.5, "0.5"}, {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_float(c.in), c.out);
}

TEST(PrintedForms, MappingsAndNumbers) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["lines"] = 3;
  m["ratio"] = 0.5;
  m["ok"] = true;
  m["x"] = nullptr;
  m["l"] = {1, "a"};
  EXPECT_EQ(repr_value(m), "{'lines': 3, 'ratio': 0.5, 'ok': True, 'x': None, 'l': [1, 'a']}");
  EXPECT_EQ(with_commas(1234567), "1,234,567");
  EXPECT_EQ(with_commas(-1000), "-1,000");
  EXPECT_EQ(with_commas(999), "999");
  EXPECT_EQ(size_field(1234), "         1,234");
  EXPECT_EQ(size_field(123456789012345678ULL), "123,456,789,012,345,678");
  EXPECT_EQ(fixed(0.125, 2), "0.12");
  EXPECT_EQ(fixed(2.5, 0), "2");
}

TEST(PrintedForms, FieldWidthsCountCharacters) {
  EXPECT_EQ(pad_right("caf\xc3\xa9", 6), "caf\xc3\xa9  ");
  EXPECT_EQ(pad_left("\xc3\xa9t\xc3\xa9", 4), " \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(pad_left("toolong", 3), "toolong");
}

TEST(JsonText, Forms) {
  auto v = nlohmann::ordered_json::parse(R"({"b": 1, "a": [1.5, "\u00e9", null, true], "c": {}})");
  EXPECT_EQ(json_text(v), R"({"b": 1, "a": [1.5, "\u00e9", null, true], "c": {}})");
  EXPECT_EQ(json_text(v, JsonStyle::compact()), R"({"b":1,"a":[1.5,"\u00e9",null,true],"c":{}})");
  EXPECT_EQ(json_text(v, JsonStyle::compact_utf8()), "{\"b\":1,\"a\":[1.5,\"\xc3\xa9\",null,true],\"c\":{}}");
  JsonStyle sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(json_text(v, sorted), R"({"a": [1.5, "\u00e9", null, true], "b": 1, "c": {}})");
  JsonStyle indented;
  indented.indent = 2;
  EXPECT_EQ(json_text(nlohmann::ordered_json::parse(R"({"a":[1,2],"b":[]})"), indented),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": []\n}");
  nlohmann::ordered_json nums = {std::nan(""), INFINITY, -INFINITY, 1e16, 3.0};
  EXPECT_EQ(json_text(nums), "[NaN, Infinity, -Infinity, 1e+16, 3.0]");
  EXPECT_EQ(json_quote("\x01\"\\\xf0\x9f\x98\x80"), "\"\\u0001\\\"\\\\\\ud83d\\ude00\"");
}

}  // namespace
}  // namespace qel
