// Python text semantics: replacement and escaping decoding, line boundaries,
// whitespace, and json.loads acceptance.
#include "common/py_text.h"

#include <gtest/gtest.h>

#include "common/py_json_accept.h"

namespace qel::py {
namespace {

TEST(PyText, DecodeReplacesEachMaximalSubpart) {
  struct Case { std::string in; std::u32string out; };
  const Case cases[] = {
      {"abc", U"abc"},
      {"caf\xc3\xa9", U"caf\u00e9"},
      {"\xe2\x82\xac", U"\u20ac"},
      {"\xf0\x9f\x98\x80", U"\U0001F600"},
      {"\xe2\x82", U"\uFFFD"},                // truncated at the end: one
      {"\xe2\x82" "a", U"\uFFFDa"},           // truncated before ASCII: one, ASCII kept
      {"\xe0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},  // overlong: lead alone, then strays
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf0\x9f\x98", U"\uFFFD"},
      {"\xc0\xaf", U"\uFFFD\uFFFD"},
      {"\x80\xff", U"\uFFFD\uFFFD"},
      {"\xf0\x9f" "x\xf0\x9f\x98\x80", U"\uFFFDx\U0001F600"},
      {"", U""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_replace(c.in), c.out) << c.in;
  EXPECT_EQ(encode_utf8(U"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

// A file name's bytes that are not UTF-8 each become U+DC00 + the byte, so
// the text maps back to the name; UTF-8 decodes as usual.
TEST(PyText, DecodeEscapesEachByteThatIsNotUtf8) {
  struct Case { std::string in; std::u32string out; };
  const Case cases[] = {
      {"plain.csv", U"plain.csv"},
      {"caf\xc3\xa9", U"caf\u00e9"},
      {"bad\xff\xfe.csv", U"bad\xdcff\xdcfe.csv"},
      {"\xe2\x82" "a", U"\xdce2\xdc82" U"a"},                       // truncated sequence: each byte
      {"\xed\xb3\xbf", U"\xdced\xdcb3\xdcbf"},                    // an encoded surrogate is no UTF-8
      {"\xc0\xaf\xf4\x90\x80\x80", U"\xdcc0\xdcaf\xdcf4\xdc90\xdc80\xdc80"},
      {"\xe2\x82\xe2\x82\xac", U"\xdce2\xdc82\u20ac"},         // a valid sequence right after a cut one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_surrogateescape(c.in), c.out) << c.in;
    // The same as one UTF-8 text, and back to the bytes.
    EXPECT_EQ(file_name_as_text(c.in), encode_utf8(c.out)) << c.in;
    EXPECT_EQ(file_name_from_text(file_name_as_text(c.in)), c.in) << c.in;
  }
  // Only the escapes of bytes map back; another surrogate's form is kept.
  EXPECT_EQ(file_name_from_text("\xed\xa0\x80\xed\xb1\xbfz\xed\xb2"), "\xed\xa0\x80\xed\xb1\xbfz\xed\xb2");
}

TEST(PyText, SplitlinesBoundaries) {
  struct Case { std::u32string in; std::vector<std::u32string> out; };
  const Case cases[] = {
      {U"", {}},
      {U"\n", {U""}},
      {U"a\nb", {U"a", U"b"}},
      {U"a\r\nb\r\n", {U"a", U"b"}},
      {U"a\r\rb", {U"a", U"", U"b"}},
      {U"a\n\r", {U"a", U""}},
      {U"1\v2\f3\x1c" U"4\x1d" U"5\x1e" U"6\u0085" U"7\u2028" U"8\u2029" U"9", {U"1", U"2", U"3", U"4", U"5", U"6", U"7", U"8", U"9"}},
      {U"a\x1f" U"b\tc", {U"a\x1f" U"b\tc"}},  // 0x1F and tab are whitespace, not boundaries
  };
  for (const auto& c : cases) {
    auto got = splitlines(c.in);
    std::vector<std::u32string> lines(got.begin(), got.end());
    EXPECT_EQ(lines, c.out) << encode_utf8(c.in);
  }
}

TEST(PyText, WhitespaceSet) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U'\x1c', U'\x1f', U' ', U'\u0085', U'\u00a0',
                     U'\u1680', U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(is_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'\0', U'\x08', U'\x0e', U'\x1b', U'!', U'\u0084', U'\u180e', U'\u200b', U'\ufeff', U'\uFFFD'})
    EXPECT_FALSE(is_space(c)) << static_cast<unsigned>(c);

  EXPECT_EQ(strip(U"\u3000 a b\u00a0\n"), U"a b");
  EXPECT_EQ(lstrip(U"\v\x1c{x} "), U"{x} ");
  EXPECT_TRUE(is_blank(U"\u2028\t "));
  EXPECT_TRUE(is_blank(U""));
  EXPECT_FALSE(is_blank(U" \ufeff"));
  auto words = split_whitespace(U"  a\u2003bc\x1f\x1f d  ");
  EXPECT_EQ(std::vector<std::u32string>(words.begin(), words.end()),
            (std::vector<std::u32string>{U"a", U"bc", U"d"}));
}

TEST(PyJsonAccept, MatchesJsonLoads) {
  struct Case { std::u32string text; bool ok; };
  const Case cases[] = {
      {U"{}", true},
      {U" \t\r\n[1, -2.5e+3, 0, 1E5, true, false, null, \"x\"]\n", true},
      {U"{\"a\": {\"b\": [NaN, Infinity, -Infinity]}}", true},
      {U"NaN", true},
      {U"-NaN", false},
      {U"-Inf", false},
      {U"infinity", false},
      {U"{\"a\":1}\n{\"a\":2}\n", false},  // two values
      {U"{\"a\":1", false},
      {U"[1,]", false},
      {U"{\"a\":1,}", false},
      {U"{a:1}", false},
      {U"[01]", false},
      {U"[1.]", false},
      {U"[.5]", false},
      {U"[1e]", false},
      {U"[+1]", false},
      {U"\"tab\tinside\"", false},  // control character in a string
      {U"\"\\u00e9\\ud800\\n\\/\"", true},
      {U"\"\\x41\"", false},
      {U"\"\\u12g4\"", false},
      {U"\"\u00e9\uFFFD\x7f\"", true},
      {U"[1]\u00a0", false},  // only ASCII whitespace surrounds a value
      {U"\ufeff{}", false},
      {U"", false},
      {U"   ", false},
      {U"[[[]], {\"k\": [{}]}]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_loads_accepts(c.text), c.ok) << encode_utf8(c.text);
}

TEST(PyJsonAccept, DeepNestingNeedsNoStack) {
  const std::size_t depth = 1 << 20;
  std::u32string open(depth, U'[');
  EXPECT_FALSE(json_loads_accepts(open));
  EXPECT_TRUE(json_loads_accepts(open + std::u32string(depth, U']')));
}

}  // namespace
}  // namespace qel::py
