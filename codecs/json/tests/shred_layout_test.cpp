// The json codec's streams byte for byte on small worked cases, and which
// lines are shredded versus kept verbatim.
#include <gtest/gtest.h>

#include "codecs/json/derivation_rules.h"
#include "codecs/json/tests/ndjson_test_util.h"

namespace qel::ndjson {
namespace {
using testing::encode_lines;
using testing::hex;
using testing::unhex;

// The "rules" stream of a chunk in which no rule source has a column of its
// own: per rule, its literal pieces (count, then each with its length), then
// its sources (count, then each source's column, all 0 here). Written out by
// hand from the derivation table, so a change to the table or its layout
// shows here.
using namespace std::string_literals;
// The s suffix builds a std::string of the full length. Without it, the first "\x00" would end the
// literal. Because every source column here is 0, these bytes depend only on the rule table.
const std::string kRulesWithoutColumns =
    "\x0f"  // 15 rules
    "\x02" "\x21" "https://api.events.example/repos/" "\x00" "\x01" "\x00"
    "\x02" "\x21" "https://api.events.example/users/" "\x00" "\x01" "\x00"
    "\x02" "\x21" "https://avatars.events.example/u/" "\x01" "?" "\x01" "\x00"
    "\x02" "\x00" "\x00" "\x01" "\x00"
    "\x02" "\x20" "https://api.events.example/orgs/" "\x00" "\x01" "\x00"
    "\x02" "\x21" "https://avatars.events.example/u/" "\x01" "?" "\x01" "\x00"
    "\x03" "\x21" "https://api.events.example/repos/" "\x09" "/commits/" "\x00" "\x02" "\x00" "\x00"
    "\x03" "\x21" "https://api.events.example/repos/" "\x07" "/pulls/" "\x00" "\x02" "\x00" "\x00"
    "\x03" "\x17" "https://events.example/" "\x06" "/pull/" "\x00" "\x02" "\x00" "\x00"
    "\x03" "\x21" "https://api.events.example/repos/" "\x08" "/issues/" "\x00" "\x02" "\x00" "\x00"
    "\x03" "\x21" "https://api.events.example/repos/" "\x08" "/issues/" "\x09" "/comments" "\x02" "\x00" "\x00"
    "\x03" "\x21" "https://api.events.example/repos/" "\x07" "/pulls/" "\x09" "/comments" "\x02" "\x00" "\x00"
    "\x02" "\x21" "https://api.events.example/repos/" "\x18" "/pulls/comments{/number}" "\x01" "\x00"
    "\x03" "\x21" "https://api.events.example/repos/" "\x07" "/pulls/" "\x08" "/commits" "\x02" "\x00" "\x00"
    "\x03" "\x21" "https://api.events.example/repos/" "\x0a" "/statuses/" "\x00" "\x02" "\x00" "\x00"s;

TEST(ShredLayout, TwoLineWorkedExample) {
  // The second argument sets whether the text ends in a line feed: decode below ends in "\n", and
  // EmptyInputs shows true giving "\n" and false giving "".
  auto r = encode_lines({R"({"actor":1,"commits":[true,"x"]})", "not json"}, true);
  const StreamMap& s = r.streams;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : s) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "flags", "tape", "keyvocab", "rules", "value_index", "values",
                                             "verbatim"}));
  // Compared with the older shredder, this codec adds a "rules" stream and a "derived" count in
  // its stats.
  EXPECT_EQ(hex(*s.find("meta")), "02 01");
  // One flag byte per line: 01 for the shredded object and 00 for the verbatim "not json".
  EXPECT_EQ(hex(*s.find("flags")), "01 00");
  EXPECT_EQ(hex(*s.find("tape")), "01 02 00 00 00 01 02 02 00 01 00 01");
  EXPECT_EQ(*s.find("keyvocab"), "\"actor\"\n\"commits\"");
  // Comparing through hex makes a mismatch print readable bytes.
  EXPECT_EQ(hex(*s.find("rules")), hex(kRulesWithoutColumns));
  // Two column chunks: "1" (length 1) and "true\n\"x\"" (length 8). String leaves keep their
  // quotes, and a NUL separates the chunks.
  EXPECT_EQ(hex(*s.find("value_index")), "02 01 08");
  EXPECT_EQ(hex(*s.find("values")), "31 00 74 72 75 65 0a 22 78 22");
  EXPECT_EQ(*s.find("verbatim"), "not json");
  EXPECT_EQ(r.stats.dump(), R"({"lines":2,"structured":1,"verbatim":1,"columns":2,"keys":2,"derived":0})");
  ShredDeriveJSON fresh;
  EXPECT_EQ(fresh.decode(s), "{\"actor\":1,\"commits\":[true,\"x\"]}\nnot json\n");
}

// When display_login equals login and comes after it, it becomes a derived leaf (the trailing 03
// 03 in the tape) with no stored value, so "values" holds "ab" only once. If display_login comes
// first, both are stored: two 4-byte chunks and derived 0.
TEST(ShredLayout, DisplayLoginTapes) {
  struct Case {
    std::string line, tape, value_index, values;
    int derived;
  } cases[] = {
      {R"({"actor":{"login":"ab","display_login":"ab"}})", "01 01 00 01 02 01 00 00 02 03 03", "01 04",
       "22 61 62 22", 1},
      {R"({"actor":{"display_login":"ab","login":"ab"}})", "01 01 00 01 02 01 00 01 02 00 00", "02 04 04",
       "22 61 62 22 00 22 61 62 22", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = encode_lines({c.line});
    EXPECT_EQ(hex(*r.streams.find("tape")), c.tape);
    EXPECT_EQ(hex(*r.streams.find("value_index")), c.value_index);
    EXPECT_EQ(hex(*r.streams.find("values")), c.values);
    EXPECT_EQ(r.stats["derived"], c.derived);
    // Both orders use three keys: actor, login and display_login.
    EXPECT_EQ(r.stats["keys"], 3);
    // Rule 3's entry: two empty literals, one source, the column of /actor/login (0).
    const std::string& rules = *r.streams.find("rules");
    // The entry is looked for anywhere in "rules". /actor/login gets column 0 in both key orders,
    // so the entry is the same either way.
    EXPECT_NE(rules.find(unhex("02 00 00 01 00")), std::string::npos);
    // A derived leaf must decode back to the exact original text, including the repeated value.
    EXPECT_EQ(ShredDeriveJSON().decode(r.streams), c.line + "\n");
  }
}

TEST(ShredLayout, EmptyInputs) {
  // With no lines, meta is 00 01 and value_index is a zero column count. "rules" is left out of
  // the emptiness check.
  auto none = encode_lines({}, true);
  EXPECT_EQ(hex(*none.streams.find("meta")), "00 01");
  EXPECT_EQ(hex(*none.streams.find("value_index")), "00");
  for (const char* name : {"flags", "tape", "keyvocab", "values", "verbatim"}) EXPECT_EQ(*none.streams.find(name), "");
  EXPECT_EQ(none.stats.dump(), R"({"lines":0,"structured":0,"verbatim":0,"columns":0,"keys":0,"derived":0})");
  EXPECT_EQ(ShredDeriveJSON().decode(none.streams), "\n");
  // The same empty input without a trailing newline decodes to nothing at all.
  EXPECT_EQ(ShredDeriveJSON().decode(encode_lines({}, false).streams), "");

  // A single empty line is not shredded (flag 00). It is kept as empty verbatim text and decodes
  // to "\n".
  auto one_empty = encode_lines({""}, true);
  EXPECT_EQ(hex(*one_empty.streams.find("meta")), "01 01");
  EXPECT_EQ(hex(*one_empty.streams.find("flags")), "00");
  EXPECT_EQ(*one_empty.streams.find("verbatim"), "");
  EXPECT_EQ(ShredDeriveJSON().decode(one_empty.streams), "\n");
}

TEST(ShredLayout, EmptyContainersAndSharedKeys) {
  auto r = encode_lines({R"({"a":{},"b":[],"actor":{"id":1},"org":{"id":2}})", R"({"x":[[1],[2]]})"});
  // {} -> 01 00 and [] -> 02 00; "id" is one key with two columns.
  EXPECT_EQ(hex(*r.streams.find("tape")),
            "01 04 00 01 00 01 02 00 02 01 01 03 00 00 04 01 01 03 00 01 01 01 05 02 02 02 01 00 02 02 01 00 02");
  // Keys are numbered by name and columns by path, so "id" appears once in keyvocab but yields two
  // columns. {} and [] store no leaf and add no column.
  EXPECT_EQ(*r.streams.find("keyvocab"), "\"a\"\n\"b\"\n\"actor\"\n\"id\"\n\"org\"\n\"x\"");
  EXPECT_EQ(r.stats["columns"], 3);  // /actor/id, /org/id, /x/*/*
}

TEST(ShredLayout, EqualPathTextsShareAColumn) {
  // "/a/b" is spelled by a key holding "/" and by nesting; "/x/*" by a key
  // "*" and by array items.
  auto r = encode_lines({R"({"a/b":1,"a":{"b":2}})", R"({"x":{"*":3}})", R"({"x":[4]})"});
  EXPECT_EQ(r.stats["columns"], 2);
  // Two chunks, "1\n2" and "3\n4", joined by a NUL. The explicit length 7 keeps that NUL.
  EXPECT_EQ(*r.streams.find("values"), std::string("1\n2\0003\n4", 7));
}

// Which lines are shredded: compact objects exactly as they would be written.
TEST(ShredLayout, ShreddedOrVerbatim) {
  struct Case {
    std::string line;
    bool shredded;
  } cases[] = {
      {R"({"a":1})", true},
      {"{\"s\":\"caf\xe9 \xff\x80\"}", true},  // latin-1 bytes pass as themselves
      {"{\"\xe9\":1}", true},
      {R"({"n":NaN,"i":Infinity,"j":-Infinity})", true},
      {R"({"big":123456789012345678901234567890,"neg":-98765432109876543210})", true},
      {R"({"f":1.5,"g":1e-05,"h":1e+16,"k":-0.0,"m":0.0001,"p":1.5e+300,"q":123456789012345.6})", true},
      {R"({"e":"\"\\\b\f\n\r\t\u0000\u001f\u007f"})", false},  // \u007f is written as itself
      {R"({"e":"\"\\\b\f\n\r\t\u0000\u001f"})", true},
      {"{\"d\":\"\x7f\"}", true},
      {R"({"a":{},"b":[],"c":[{}],"d":null,"t":true,"f":false})", true},
      {R"({"a": 1})", false},
      {R"( {"a":1})", false},
      {"\xef\xbb\xbf{\"a\":1}", false},
      {R"([1])", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"b":1,"b":1}})", false},
      {R"({"a":1e5})", false},
      {R"({"a":1.50})", false},
      {R"({"a":1E+16})", false},
      {R"({"a":-0})", false},
      {R"({"a":1e400})", false},
      {"{\"a\":1}\r", false},
      {R"({"a":"\u00e9"})", false},
      {R"({"a":"\u0041"})", false},
      {R"({"a":"\u001F"})", false},
      {R"({"a":"\u0008"})", false},
      {R"({"a":"\/"})", false},
      {R"({"a":"x\ud83d\ude00"})", false},
      {"{", false},
      {"{}", true},
      {"{} ", false},
      {"{}x", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":+1})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":1,})", false},
      {"{\"a\":\"tab\there\"}", false},  // raw control character
      {R"({"a":nan})", false},
      {R"({"a":"unterminated})", false},
      {"", false},
  };
  // Each line is encoded alone with no trailing newline. Shredded or verbatim, it must decode to
  // exactly the same bytes.
  for (const auto& c : cases) {
    // The trace is in hex because many lines hold bytes that do not print.
    SCOPED_TRACE(hex(c.line));
    auto r = encode_lines({c.line}, false);
    EXPECT_EQ(r.stats["structured"], c.shredded ? 1 : 0);
    EXPECT_EQ(ShredDeriveJSON().decode(r.streams), c.line);
  }
}

// Builds a 41-member object. Reusing k1 inside the nested "last" object still shreds, since names
// are only compared within one object. Repeating k3 at the top level sends the line to verbatim.
TEST(ShredLayout, RepeatedNameInAWideObject) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string ok = wide + "\"last\":{\"k1\":1}}";
  std::string repeated = wide + "\"k3\":0}";
  EXPECT_EQ(encode_lines({ok}).stats["structured"], 1);
  EXPECT_EQ(encode_lines({repeated}).stats["structured"], 0);
}

TEST(ShredLayout, LatinOneBytesReachStreamsUnchanged) {
  // Unlike ShredJSON, bytes that are not valid UTF-8 are stored unchanged in both keyvocab and
  // values.
  auto r = encode_lines({"{\"k\xe9y\":\"v\xff\x80\"}"});
  EXPECT_EQ(*r.streams.find("keyvocab"), "\"k\xe9y\"");
  EXPECT_EQ(*r.streams.find("values"), "\"v\xff\x80\"");
}

// Unlike ShredJSON, numbering restarts on each call. An encode with other keys in between leaves
// the repeated call's streams and stats equal to the first.
TEST(ShredLayout, CallsAreIndependent) {
  ShredDeriveJSON codec;
  std::vector<std::string> a = {R"({"repo":{"name":"o/r","url":"x"}})", R"({"q":[1,2]})"};
  auto first = codec.encode_lines(a, true);
  codec.encode_lines({R"({"other":"state"})"}, false);
  auto again = codec.encode_lines(a, true);
  EXPECT_EQ(first.streams.entries(), again.streams.entries());
  EXPECT_EQ(first.stats, again.stats);
}

}  // namespace
}  // namespace qel::ndjson
