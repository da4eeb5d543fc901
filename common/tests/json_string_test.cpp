// The JSON string decoder's rules, one table for every reading: escapes,
// surrogate pairs, lone surrogates, bytes outside escapes, the faults of the
// strict reading and what the lenient reading keeps of a damaged token.
#include "common/json_string.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

constexpr const char* OK = nullptr;

struct Case {
  std::string_view token;
  const char* fault;     // of the strict reading, in either charset
  std::string utf8;      // strict UTF-8 text when well formed
  std::string latin1;    // strict Latin-1 text when well formed
  bool wide;             // the Latin-1 reading met a character above U+00FF
  std::string lenient;   // lenient UTF-8 text (always)
};

const Case CASES[] = {
    {"\"plain\"", OK, "plain", "plain", false, "plain"},
    {"\"\"", OK, "", "", false, ""},
    {R"("\"\\\/\b\f\n\r\t")", OK, "\"\\/\b\f\n\r\t", "\"\\/\b\f\n\r\t", false, "\"\\/\b\f\n\r\t"},
    // \u escapes in either case; Latin-1 keeps one byte up to U+00FF.
    {R"("\u00e9\u00C9\u0001")", OK, "\xC3\xA9\xC3\x89\x01", "\xE9\xC9\x01", false, "\xC3\xA9\xC3\x89\x01"},
    {R"("\u20ac")", OK, "\xE2\x82\xAC", "?", true, "\xE2\x82\xAC"},
    // A surrogate pair is one character.
    {R"("\ud83d\ude00!")", OK, "\xF0\x9F\x98\x80!", "?!", true, "\xF0\x9F\x98\x80!"},
    // A lone surrogate keeps its own code point (three bytes in UTF-8).
    {R"("\ud800x")", OK, "\xED\xA0\x80x", "?x", true, "\xED\xA0\x80x"},
    {R"("\ud800\u0041")", OK, "\xED\xA0\x80" "A", "?A", true, "\xED\xA0\x80" "A"},
    {R"("\udc00")", OK, "\xED\xB0\x80", "?", true, "\xED\xB0\x80"},
    // Bytes outside escapes pass unchecked, valid UTF-8 or not.
    {"\"\xC3\xA9\"", OK, "\xC3\xA9", "\xC3\xA9", false, "\xC3\xA9"},
    {"\"\xFF\x80\"", OK, "\xFF\x80", "\xFF\x80", false, "\xFF\x80"},
    {"\"\x7F\"", OK, "\x7F", "\x7F", false, "\x7F"},
    // Faults of the strict reading; the lenient one keeps what it can.
    {"\"a\x01\"", "control character in string", "", "", false, "a\x01"},
    {R"("\a")", "invalid escape", "", "", false, "a"},
    {R"("\u004")", "invalid \\uXXXX escape", "", "", false, "u004"},
    {R"("\uzzzz")", "invalid \\uXXXX escape", "", "", false, "uzzzz"},
    {R"("\ud800\uzzzz")", "invalid \\uXXXX escape", "", "", false, "\xED\xA0\x80uzzzz"},
    {R"("abc)", "unterminated string", "", "", false, "ab"},
    {R"("ab\)", "unterminated string", "", "", false, "ab"},
    {R"("ab\")", "unterminated string", "", "", false, "ab\\"},
};

TEST(JsonString, StrictLenientAndLatin1Readings) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(std::string(c.token));
    std::string utf8;
    const JsonStringRead u = read_json_string(c.token, JsonCharset::utf8, utf8);
    std::string latin1;
    const JsonStringRead l = read_json_string(c.token, JsonCharset::latin1, latin1);
    if (c.fault) {
      EXPECT_STREQ(u.fault, c.fault);
      EXPECT_STREQ(l.fault, c.fault);
    } else {
      EXPECT_EQ(u.fault, nullptr);
      EXPECT_EQ(u.end, c.token.size());
      EXPECT_EQ(utf8, c.utf8);
      EXPECT_EQ(l.fault, nullptr);
      EXPECT_EQ(latin1, c.latin1);
      EXPECT_EQ(l.wide, c.wide);
    }
    const JsonStringRead scan = scan_json_string(c.token);  // the same reading without the text
    EXPECT_EQ(scan.fault ? std::string(scan.fault) : "", u.fault ? std::string(u.fault) : "");
    EXPECT_EQ(scan.end, u.end);
    std::string whole;
    EXPECT_EQ(decode_json_string(c.token, whole), !c.fault);
    if (!c.fault) {
      EXPECT_EQ(whole, c.utf8);
    }
    EXPECT_EQ(decode_json_string_lenient(c.token), c.lenient);
  }
}

// The strict reading stops after the closing quote: what follows is the
// caller's, and a whole-token decode refuses it.
TEST(JsonString, StopsAtTheClosingQuote) {
  std::string out = "kept:";
  const JsonStringRead read = read_json_string(R"("a\"b" , 1)", JsonCharset::utf8, out);
  EXPECT_EQ(read.fault, nullptr);
  EXPECT_EQ(read.end, 6u);
  EXPECT_EQ(out, "kept:a\"b");  // appended, not replaced
  std::string whole;
  EXPECT_FALSE(decode_json_string(R"("a"b")", whole));
  EXPECT_FALSE(decode_json_string("plain", whole));
  EXPECT_FALSE(decode_json_string("", whole));
  EXPECT_EQ(decode_json_string_lenient("\""), "");
}

}  // namespace
}  // namespace qel
