// ASCII classes and trimming: bytes of 0x80 and above and NUL are never in a
// class, and each blank set trims only its own bytes.
#include "common/ascii_text.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(AsciiText, ClassesAndTrimming) {
  EXPECT_TRUE(is_ascii_digit('7'));
  EXPECT_FALSE(is_ascii_digit('\xB2'));  // a superscript two in Latin-1 is no digit
  EXPECT_EQ(ascii_hex_value('F'), 15);
  EXPECT_EQ(ascii_hex_value('g'), -1);
  EXPECT_FALSE(is_ascii_space('\0'));
  EXPECT_TRUE(is_ascii_space('\v'));
  EXPECT_FALSE(is_json_space('\v'));
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \t a b \r\n", SPACE_AND_TAB), "a b \r\n");
  EXPECT_EQ(trim_front("  x  "), "x  ");
  EXPECT_EQ(trim_back("  x  "), "  x");
  EXPECT_EQ(trim(" \f\v "), "");
  EXPECT_TRUE(all_ascii_digits("0123"));
  EXPECT_FALSE(all_ascii_digits(""));
  EXPECT_FALSE(all_ascii_digits("12a"));
  EXPECT_EQ(ascii_lower("AbC-\xC9"), "abc-\xC9");
  EXPECT_EQ(ascii_upper("aBc-\xE9"), "ABC-\xE9");
}

}  // namespace
}  // namespace qel
