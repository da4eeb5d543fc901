/*
 * Tests the variable-length integer codec: unsigned values go out seven bits per byte, low group
 * first, with the top bit set on every byte but the last; signed values are first mapped so that
 * 0, -1, 1, -2 become 0, 1, 2, 3. A worked table pins down the exact bytes, up to values of 2^64
 * held in 128-bit types. Decoding is checked to invert encoding from any offset and back to back,
 * and truncated, overlong or too-large input is refused with exceptions rather than wrapping.
 */
#include "core/varint.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/printed_forms.h"

namespace qel {
namespace {

std::string hex(const std::string& s) { return to_hex(s); }

// A null unsigned entry marks a negative value, which has no unsigned encoding. Trace 300: 300 =
// 2*128 + 44, so the first byte is 44 | 0x80 = 0xac and the second is 0x02. Signed 300 maps to 600
// = 4*128 + 88, giving 0xd8 then 0x04.
TEST(Varint, WorkedTable) {
  struct Case { i128 value; const char* unsigned_hex; const char* signed_hex; };
  const u128 two64 = static_cast<u128>(1) << 64;
  const Case cases[] = {
      {0, "00", "00"}, {1, "01", "02"}, {-1, nullptr, "01"}, {-2, nullptr, "03"},
      {63, "3f", "7e"}, {-64, nullptr, "7f"}, {64, "40", "8001"}, {-65, nullptr, "8101"},
      {127, "7f", "fe01"}, {128, "8001", "8002"}, {255, "ff01", "fe03"}, {300, "ac02", "d804"},
      {16383, "ff7f", "feff01"}, {16384, "808001", "808002"},
      {4294967295LL, "ffffffff0f", "feffffff1f"},
      {static_cast<i128>(two64 - 1), "ffffffffffffffffff01", "feffffffffffffffff03"},
      {static_cast<i128>(two64), "80808080808080808002", "80808080808080808004"},
  };
  for (const auto& c : cases) {
    if (c.unsigned_hex) {
      EXPECT_EQ(hex(encode_varint(static_cast<u128>(c.value))), c.unsigned_hex);
    } else {
      EXPECT_THROW(encode_varint(c.value), InvalidValue);  // negative: no bytes at all
    }
    EXPECT_EQ(hex(encode_signed_varint(c.value)), c.signed_hex);
  }
}

TEST(Varint, DecodesAsExactInverse) {
  const std::uint64_t values[] = {0, 1, 127, 128, 300, 16384, 4294967295ULL, 9223372036854775807ULL,
                                  18446744073709551615ULL};
  for (std::uint64_t v : values) {
    // The "PP" and "SS" padding checks that decoding starts at the given offset and that the
    // returned position stops right before the suffix.
    std::string buf = "PP" + encode_varint(v) + "SS";
    auto [got, next] = decode_varint(buf, 2);
    EXPECT_EQ(got, v);
    EXPECT_EQ(next, buf.size() - 2);
  }
  const std::int64_t signed_values[] = {0, -1, 1, -64, 64, INT64_MIN, INT64_MAX};
  for (std::int64_t v : signed_values) {
    std::string enc = encode_signed_varint(v);
    std::string mine;
    append_signed_varint(mine, v);
    EXPECT_EQ(mine, enc);
    EXPECT_EQ(decode_signed_varint(enc, 0).first, v);
  }
  // INT64_MIN maps to 2^64 - 1, which needs all ten bytes.
  EXPECT_EQ(encode_signed_varint(INT64_MIN).size(), 10u);
  // Back to back.
  std::string seq = encode_varint(5) + encode_varint(300) + encode_varint(0);
  std::size_t pos = 0;
  for (std::uint64_t expected : {5ULL, 300ULL, 0ULL}) {
    auto [v, next] = decode_varint(seq, pos);
    EXPECT_EQ(v, expected);
    pos = next;
  }
  EXPECT_EQ(pos, seq.size());
}

TEST(Varint, NegativeBuiltinIntegersAreRefusedNotWrapped) {
  EXPECT_THROW(encode_varint(-1), InvalidValue);
  EXPECT_THROW(encode_varint(static_cast<std::int64_t>(-300)), InvalidValue);
  EXPECT_EQ(hex(encode_varint(300)), "ac02");
  // Unsigned integers of other widths, such as std::size_t, encode like any other value.
  EXPECT_EQ(hex(encode_varint(std::size_t{128})), "8001");
}

TEST(Varint, HostileInput) {
  // Truncated input, empty input and a start offset at the end all throw IndexLookup.
  EXPECT_THROW(decode_varint(std::string("\x80", 1), 0), IndexLookup);
  EXPECT_THROW(decode_varint("", 0), IndexLookup);
  EXPECT_THROW(decode_varint(std::string("\x01", 1), 1), IndexLookup);
  // Above 2^64-1 and longer than ten bytes: clean errors, no overflow.
  EXPECT_THROW(decode_varint(encode_varint(static_cast<u128>(1) << 64), 0), QELError);
  EXPECT_THROW(decode_varint(std::string(11, '\x80') + "\x01", 0), QELError);
}

}  // namespace
}  // namespace qel
