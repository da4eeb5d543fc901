/*
 * Tests the residual packing. _varint zigzag-maps each int64, so 0, -1 and 1 become 0, 1 and 2,
 * then writes seven bits per byte, low group first, with the high bit meaning that more bytes
 * follow. _unvarint reads exactly the requested count and returns the values with the number of
 * bytes used. Input that ends early throws IndexLookup, and a finished value above 2^64 - 1 throws
 * NumericOverflow, while over-long encodings with extra zero groups are accepted. ResidualUnpacker
 * does the same work on input fed in pieces and holds any fault until finish.
 */
#include "optimize/residual_packing.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "optimize/optimizer_errors.h"

namespace qel::optimize {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::string hex(const std::string& s) { return to_hex(s); }

// For 300, zigzag gives 600 = 0x258. The low seven bits 0x58 with the continue bit make 0xd8, and
// 600 >> 7 = 4 gives 0x04, so 300 packs to d804.
TEST(ResidualPacking, SingleValuesPackToTheirVarints) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {63, "7e"},
      {-64, "7f"},
      {64, "8001"},
      {-65, "8101"},
      {300, "d804"},
      {-300, "d704"},
      {std::int64_t{1} << 62, "80808080808080808001"},
      {kMax, "feffffffffffffffff01"},
      {kMin, "ffffffffffffffffff01"},
  };
  for (const auto& [value, packed] : cases) {
    const std::vector<std::int64_t> one{value};
    EXPECT_EQ(hex(_varint(one)), packed) << value;
    auto [back, used] = _unvarint(_varint(one), 1);
    EXPECT_EQ(back, one);
    // The expected byte count is half the hex length, since each byte prints as two digits.
    EXPECT_EQ(used, packed.size() / 2);
  }
}

// Nonnegative values map to even codes and negative values to odd codes, so kMax takes 2^64 - 2
// and kMin takes 2^64 - 1, the largest code.
TEST(ResidualPacking, ZigzagMapsTheExtremesAndIsABijection) {
  EXPECT_EQ(zigzag(0), 0u);
  EXPECT_EQ(zigzag(-1), 1u);
  EXPECT_EQ(zigzag(1), 2u);
  EXPECT_EQ(zigzag(kMax), std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(zigzag(kMin), std::numeric_limits<std::uint64_t>::max());
  const std::vector<std::int64_t> values{0, -1, 1, kMax, kMin, std::int64_t{1} << 62, -(std::int64_t{1} << 62) - 1};
  EXPECT_EQ(_unzig(_zig(values)), values);
}

TEST(ResidualPacking, EmptyArrayPacksToNothing) {
  EXPECT_EQ(_varint(std::vector<std::int64_t>{}), "");
  auto [values, used] = _unvarint("", 0);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(used, 0u);
}

TEST(ResidualPacking, OverlongEncodingsAreAcceptedOnlyTheFinishedValueMustFit) {
  // 0x80 followed by 0x00 is zero spread over two bytes, and both bytes count as used.
  auto [zero, used] = _unvarint(std::string("\x80\x00", 2), 1);
  EXPECT_EQ(zero, std::vector<std::int64_t>{0});
  EXPECT_EQ(used, 2u);

  // Twenty bytes for the value 1 (zigzag -1): zero groups anywhere add nothing.
  std::string long_one = "\x81" + std::string(18, '\x80') + std::string(1, '\x00');
  auto [minus_one, used2] = _unvarint(long_one, 1);
  EXPECT_EQ(minus_one, std::vector<std::int64_t>{-1});
  EXPECT_EQ(used2, 20u);

  // Nine 0x80 then 0x02 is 2^64.
  EXPECT_THROW(_unvarint(std::string(9, '\x80') + "\x02", 1), NumericOverflow);
  // A group far beyond bit 63.
  EXPECT_THROW(_unvarint(std::string(12, '\x80') + "\x01", 1), NumericOverflow);
  // Nine 0x80 then 0x01 is 2^63: fits (zigzag code of 2^62).
  auto [big, used3] = _unvarint(std::string(9, '\x80') + "\x01", 1);
  EXPECT_EQ(big, std::vector<std::int64_t>{std::int64_t{1} << 62});
  EXPECT_EQ(used3, 10u);
}

// The padding is twelve 5s, one byte each, so the encoding under test is value 12 and the count of
// 25 reaches the end of the trailing padding. The check on value 13 shows that decoding resumes
// correctly after a long encoding.
TEST(ResidualPacking, LongEncodingsInsideALongBufferDecodeTheSame) {
  const std::string padding = _varint(std::vector<std::int64_t>(12, 5));
  struct Case {
    std::string encoding;
    bool fits;
    std::int64_t value;
  };
  // Eight 0x80 bytes then 0x01 is 2^56, whose zigzag value is 2^55. Nine 0xFF bytes then 0x7F put
  // set bits above bit 63.
  const std::vector<Case> cases = {
      {std::string(9, '\x80') + '\x00', true, 0},                     // ten bytes, over-long
      {std::string(8, '\x80') + '\x01', true, std::int64_t{1} << 55},  // nine bytes
      {std::string(9, '\x80') + '\x01', true, std::int64_t{1} << 62},
      {std::string(10, '\x80') + '\x00', true, 0},                    // eleven bytes
      {std::string(9, '\x80') + '\x02', false, 0},                    // 2^64
      {std::string(9, '\xFF') + '\x7F', false, 0},
  };
  for (const auto& c : cases) {
    const std::string buffer = padding + c.encoding + padding;
    if (!c.fits) {
      EXPECT_THROW(_unvarint(buffer, 25), NumericOverflow);
      continue;
    }
    auto [values, used] = _unvarint(buffer, 25);
    EXPECT_EQ(used, buffer.size());
    EXPECT_EQ(values[12], c.value) << to_hex(c.encoding);
    EXPECT_EQ(values[13], 5);
  }
}

TEST(ResidualPacking, ReadsExactlyTheCountAndReportsTheBytesUsed) {
  const std::string three = _varint(std::vector<std::int64_t>{300, -1, 64});
  // 300 takes two bytes and -1 takes one, so reading two values uses three bytes.
  auto [two, used] = _unvarint(three, 2);
  EXPECT_EQ(two, (std::vector<std::int64_t>{300, -1}));
  EXPECT_EQ(used, 3u);
  // Garbage after the counted values is never looked at.
  auto [one, used1] = _unvarint(std::string("\x02") + std::string(9, '\x80') + "\x7f", 1);
  EXPECT_EQ(one, std::vector<std::int64_t>{1});
  EXPECT_EQ(used1, 1u);
}

TEST(ResidualPacking, EndingEarlyIsAnIndexError) {
  EXPECT_THROW(_unvarint("", 1), IndexLookup);
  EXPECT_THROW(_unvarint("\x02\x04", 3), IndexLookup);
  EXPECT_THROW(_unvarint("\x02\x80", 2), IndexLookup);  // cut inside the second value
  // A huge count costs nothing until bytes back it.
  EXPECT_THROW(_unvarint("\x02", std::numeric_limits<std::uint64_t>::max()), IndexLookup);
}

// Shifting random values by random amounts spreads them over every varint length. Piece sizes as
// small as one byte split varints across feed calls.
TEST(ResidualPacking, PieceByPieceFeedingMatchesOneBuffer) {
  std::mt19937_64 rng(7);
  std::vector<std::int64_t> values(5000);
  for (auto& v : values) v = static_cast<std::int64_t>(rng()) >> (rng() % 64);
  values.push_back(kMin);
  values.push_back(kMax);
  const std::string packed = _varint(values);
  for (std::size_t piece : {1u, 2u, 3u, 7u, 64u, 4096u}) {
    // The unpacker is sized for the exact count, so complete becomes true only once all 5002
    // values are read.
    ResidualUnpacker unpacker(values.size());
    for (std::size_t at = 0; at < packed.size(); at += piece) unpacker.feed(std::string_view(packed).substr(at, piece));
    EXPECT_TRUE(unpacker.complete());
    EXPECT_EQ(unpacker.consumed(), packed.size());
    EXPECT_EQ(unpacker.finish(), values) << "piece " << piece;
  }
}

TEST(ResidualPacking, AFaultIsHeldUntilFinishAndLaterBytesAreIgnored) {
  // The first value 1 decodes, the second overflows, and the third is never read, so the unpacker
  // stays incomplete.
  ResidualUnpacker unpacker(3);
  unpacker.feed("\x02");
  unpacker.feed(std::string(9, '\x80') + "\x02");  // 2^64: overflow
  unpacker.feed("\x04\x06");                       // never used
  EXPECT_FALSE(unpacker.complete());
  EXPECT_THROW(unpacker.finish(), NumericOverflow);
}

}  // namespace
}  // namespace qel::optimize
