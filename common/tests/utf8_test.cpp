// Strict UTF-8 checking: which byte sequences pass, and the exact wording of
// the first failure.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace qel {
namespace {

TEST(Utf8, AcceptsWellFormedText) {
  for (std::string_view ok : {"", "plain", "h\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
                              "\xed\x9f\xbf"}) {
    EXPECT_NO_THROW(check_utf8(ok)) << ok;
    EXPECT_TRUE(is_valid_utf8(ok));
  }
}

TEST(Utf8, NamesTheFirstBadSequence) {
  struct Case { std::string_view bytes; const char* message; };
  const Case cases[] = {
      {"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"ab\x80", "'utf-8' codec can't decode byte 0x80 in position 2: invalid start byte"},
      {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"\xe0\x80\x80", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xf0\x90\x28", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"x\xe2\x82", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
      {"\xe2", "'utf-8' codec can't decode byte 0xe2 in position 0: unexpected end of data"},
      {"\xf5\x80\x80\x80", "'utf-8' codec can't decode byte 0xf5 in position 0: invalid start byte"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    try {
      check_utf8(c.bytes);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const TextDecodingError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace qel
