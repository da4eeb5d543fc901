// Exact numbers: comparisons that a binary double would get wrong, the
// integer ranges a predicate becomes at each scale, and the predicate's
// answer on cells and zones at the edges of the int64 range.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "common/errors.h"
#include "codecs/queryable/column_predicate.h"
#include "codecs/queryable/exact_number.h"

namespace qel {
namespace {

// Parses a test literal and throws when ExactNumber::parse rejects it, so a misspelled case fails
// the test with its text in the message instead of comparing an empty optional.
ExactNumber num(const char* text) {
  std::optional<ExactNumber> n = ExactNumber::parse(text);
  if (!n) throw std::runtime_error(std::string("not a number: ") + text);
  return *n;
}

// compare yields -1, 0 or 1 by decimal value and nullopt whenever either side is NaN; the cases
// cover trailing zeros, exponents, signs, values just past the int64 and uint64 ends, and doubles
// taken at their binary value.
TEST(ExactNumber, ComparesByDecimalValue) {
  struct Case {
    ExactNumber a, b;
    std::optional<int> want;
  };
  const Case cases[] = {
      {num("0.10"), num("0.1"), 0},
      {num("0.1000000000000000001"), num("0.1"), 1},
      {num("0.0999999999999999999"), num("0.1"), -1},
      {num("-9223372036854775809"), ExactNumber::of_int(INT64_MIN), -1},
      {num("9223372036854775808"), ExactNumber::of_int(INT64_MAX), 1},
      {num("18446744073709551615"), ExactNumber::of_uint(UINT64_MAX), 0},
      {num("1e3"), num("1000"), 0},
      {num("1E-3"), num("0.001"), 0},
      {num("-2.5e-1"), num("-0.25"), 0},
      {num("12.5e1"), num("125"), 0},
      {num(".5"), num("0.5"), 0},
      {num("5."), num("5"), 0},
      {num("+7"), num("7"), 0},
      {num("-0"), num("0"), 0},
      {num("-0.0e5"), ExactNumber::of_int(0), 0},
      {num("-1"), num("0"), -1},
      {num("-2"), num("-1"), -1},
      {num("100"), num("99.999999999999999999"), 1},
      {ExactNumber::of_double(0.1), num("0.1"), 1},  // the double is 0.1000000000000000055...
      {ExactNumber::of_double(0.5), num("0.5"), 0},
      {ExactNumber::of_double(-1e300), num("-1e300"), -1},  // -1.0000000000000000525...e300
      {num("inf"), num("1e400"), 1},
      {num("-Infinity"), num("-1e400"), -1},
      {num("INF"), num("inf"), 0},
      {num("1e999999999999999999999"), num("1e400"), 1},  // saturated, still above
      {num("1e-999999999999999999999"), num("0"), 1},
      {num("nan"), num("1"), std::nullopt},
      {num("1"), num("NaN"), std::nullopt},
  };
  // Each ordered case is also checked reversed: swapping the operands must negate the result, e.g.
  // 0.1000000000000000001 against 0.1 gives 1 and the swap gives -1.
  for (const Case& c : cases) {
    // &c - cases is the index of the failing case in the table.
    EXPECT_EQ(c.a.compare(c.b), c.want) << &c - cases;
    if (c.want) {
      EXPECT_EQ(c.b.compare(c.a), -*c.want);
    }
  }
  // Parse must refuse empty text, a lone sign, point or exponent, an exponent without digits,
  // stray blanks, hex, digit separators, a doubled sign, and a word that only begins like inf.
  for (const char* bad : {"", "-", ".", "e3", "1e", "1e+", "1.2.3", " 1", "1 ", "0x10", "1_000", "--1", "infinite"})
    EXPECT_FALSE(ExactNumber::parse(bad).has_value()) << bad;
}

// scaled_ceil and scaled_floor give the smallest int64 at or above and the largest at or below the
// value times ten to the scale, or nullopt when no int64 lies on that side: 123.456 at scale 2 is
// 12345.6, so 12346 and 12345.
TEST(ExactNumber, ScaledIntegersForEveryScale) {
  constexpr auto none = std::nullopt;
  struct Case {
    const char* text;
    int scale;
    std::optional<std::int64_t> ceil, floor;
  };
  // A value past INT64_MAX has no ceiling in range but lies above every int64, so its floor clamps
  // to INT64_MAX; 123.456 at scale 18 is about 1.2e20 and lands there too; the mirror holds at
  // INT64_MIN, and NaN has neither.
  const Case cases[] = {
      {"1.5", 0, 2, 1},
      {"-1.5", 0, -1, -2},
      {"7", 0, 7, 7},
      {"0.001", 2, 1, 0},
      {"-0.001", 2, 0, -1},
      {"123.456", 2, 12346, 12345},
      {"1e3", 2, 100000, 100000},
      {"9223372036854775807", 0, INT64_MAX, INT64_MAX},
      {"9223372036854775807.5", 0, none, INT64_MAX},
      {"9223372036854775808", 0, none, INT64_MAX},
      {"-9223372036854775808", 0, INT64_MIN, INT64_MIN},
      {"-9223372036854775808.5", 0, INT64_MIN, none},
      {"-9223372036854775809", 0, INT64_MIN, none},
      {"123.456", 18, none, INT64_MAX},
      {"1e400", 0, none, INT64_MAX},
      {"-1e400", 0, INT64_MIN, none},
      {"1e-400", 0, 1, 0},
      {"inf", 0, none, INT64_MAX},
      {"-inf", 5, INT64_MIN, none},
      {"nan", 0, none, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(num(c.text).scaled_ceil(c.scale), c.ceil) << c.text << " at scale " << c.scale;
    EXPECT_EQ(num(c.text).scaled_floor(c.scale), c.floor) << c.text << " at scale " << c.scale;
  }
}

// 9007199254740993 sits exactly halfway between the doubles 9007199254740992 and 9007199254740994,
// and the expected reading takes the lower, even one; of_int must round the same way as parsing
// the text.
TEST(ExactNumber, NearestDoubleIsTheCorrectlyRoundedReading) {
  EXPECT_EQ(num("0.1000000000000000001").nearest_double(), 0.1);
  EXPECT_EQ(num("9007199254740993").nearest_double(), 9007199254740992.0);
  EXPECT_EQ(ExactNumber::of_int(9007199254740993).nearest_double(), 9007199254740992.0);
  // Values past the largest finite double read as infinity of the same sign.
  EXPECT_EQ(num("1e400").nearest_double(), HUGE_VAL);
  EXPECT_EQ(num("-1e400").nearest_double(), -HUGE_VAL);
  EXPECT_TRUE(std::isnan(num("nan").nearest_double()));
}

// A predicate on cells and zones, against what the exact values say.
TEST(ColumnPredicate, IntegerColumnsAtTheInt64Edges) {
  using J = QueryValue;
  // The predicate is a two-element array: [low, high] with null for an open end, or ["=", value];
  // bounds may be decimal text or JSON numbers.
  struct Case {
    const char* label;
    J predicate;
    const char* cell;
    bool match;
  };
  // On an integer column a fractional bound acts as the nearest integer inside the range: lower
  // bound 9223372036854775806.5 admits 9223372036854775807 but not 9223372036854775806, and
  // [1.0000000000000000001, 1.9999999999999999999] admits neither 1 nor 2.
  const Case cases[] = {
      {"below the smallest int64", J::array({nullptr, "-9223372036854775809"}), "-9223372036854775808", false},
      {"at the smallest int64", J::array({nullptr, "-9223372036854775808"}), "-9223372036854775808", true},
      {"above the largest int64", J::array({"9223372036854775808", nullptr}), "9223372036854775807", false},
      {"half below the largest", J::array({"9223372036854775806.5", nullptr}), "9223372036854775807", true},
      {"half below, the cell below", J::array({"9223372036854775806.5", nullptr}), "9223372036854775806", false},
      {"a JSON number past int64", J::array({J(std::uint64_t{9223372036854775808ULL}), nullptr}),
       "9223372036854775807", false},
      {"fractions around an integer", J::array({"1.0000000000000000001", "1.9999999999999999999"}), "1", false},
      {"fractions around, the next", J::array({"1.0000000000000000001", "1.9999999999999999999"}), "2", false},
      {"an exponent", J::array({"1e3", "1E3"}), "1000", true},
      {"an equality with a fraction", J::array({"=", "2.5"}), "2", false},
      {"an equality written as a decimal", J::array({"=", "2.000"}), "2", true},
      {"an empty cell", J::array({nullptr, nullptr}), "", false},
      {"an empty cell, equality", J::array({"=", "0"}), "", false},
  };
  for (const Case& c : cases) {
    // Column 0 typed T_INT; matches takes the cell text, or nullopt for an absent cell.
    const ColumnPredicate p(0, c.predicate, T_INT);
    EXPECT_EQ(p.matches(std::string_view(c.cell)), c.match) << c.label;
  }
  // An absent cell matches only ["=", null]; zones never rule that out.
  EXPECT_FALSE(ColumnPredicate(0, J::array({nullptr, nullptr}), T_INT).matches(std::nullopt));
  EXPECT_TRUE(ColumnPredicate(0, J::array({"=", nullptr}), T_INT).matches(std::nullopt));
  EXPECT_TRUE(ColumnPredicate(0, J::array({"=", nullptr}), T_INT).group_may_match(IndexEntry{0, 1, std::int64_t{5}, std::int64_t{5}}, {}));
  // A range no integer lies in reads no group at all.
  EXPECT_TRUE(ColumnPredicate(0, J::array({"1.1", "1.9"}), T_INT).impossible());
  // The third and fourth fields act as the zone's smallest and largest value, so this zone spans
  // the whole int64 range.
  const IndexEntry edge{0, 1, std::int64_t{INT64_MIN}, std::int64_t{INT64_MAX}};
  // A lower bound of 9223372036854775808 has no int64 ceiling, so even the widest zone is ruled
  // out, while 9223372036854775807 still meets the zone's top.
  EXPECT_FALSE(ColumnPredicate(0, J::array({"9223372036854775808", nullptr}), T_INT).group_may_match(edge, {}));
  EXPECT_TRUE(ColumnPredicate(0, J::array({"9223372036854775807", nullptr}), T_INT).group_may_match(edge, {}));
  // Bounds that do not parse as numbers, empty text included, are refused with InvalidValue when
  // the predicate is built.
  EXPECT_THROW(ColumnPredicate(0, J::array({"abc", nullptr}), T_INT), InvalidValue);
  EXPECT_THROW(ColumnPredicate(0, J::array({"=", ""}), T_INT), InvalidValue);
}

// T_DEC cells compare by exact decimal value: 0.10 equals 0.1 but 0.1000000000000000001 does not,
// -0 equals 0.0, infinity passes an open-ended range, and an empty cell or NaN matches nothing.
TEST(ColumnPredicate, DecimalColumnsByExactValue) {
  using J = QueryValue;
  struct Case {
    J predicate;
    const char* cell;
    bool match;
  };
  const Case cases[] = {
      {J::array({"=", "0.1000000000000000001"}), "0.10", false},
      {J::array({"=", "0.1"}), "0.10", true},
      {J::array({"=", "0.10"}), "0.1000000000000000001", false},
      {J::array({"0.1", "0.1"}), "0.1000000000000000001", false},
      {J::array({"0.1", nullptr}), "0.1000000000000000001", true},
      {J::array({nullptr, "0.1"}), "0.0999999999999999999", true},
      {J::array({"=", 0.1}), "0.1", false},  // a double bound counts by its binary value
      {J::array({"=", 0.5}), "0.5", true},
      {J::array({"1e2", "2e2"}), "150.25", true},
      {J::array({"1e2", "2e2"}), "1.5e2", true},
      {J::array({"=", "-0"}), "0.0", true},
      {J::array({"100", nullptr}), "inf", true},
      {J::array({nullptr, nullptr}), "", false},
      {J::array({"=", "nan"}), "nan", false},
      {J::array({"-1e400", "1e400"}), "123456789012345678.5", true},
  };
  for (const Case& c : cases) {
    const ColumnPredicate p(0, c.predicate, T_DEC);
    EXPECT_EQ(p.matches(std::string_view(c.cell)), c.match) << c.predicate.dump() << " on " << c.cell;
  }
  // A decimal zone holds only the double nearest to its largest cell: a
  // bound that rounds to that double keeps the group (the cell may lie on
  // either side of it), one that rounds past it rules the group out.
  const IndexEntry zone{0, 1, 0.0, 0.1};  // largest cell 0.1 (the double 0.1000000000000000055...)
  // Both 0.1000000000000000001 and 0.10000000000000001 round to the same double as 0.1, the zone's
  // stored top, so the group is kept.
  EXPECT_TRUE(ColumnPredicate(0, J::array({"0.1000000000000000001", nullptr}), T_DEC).group_may_match(zone, {}));
  EXPECT_TRUE(ColumnPredicate(0, J::array({"0.10000000000000001", nullptr}), T_DEC).group_may_match(zone, {}));
  // 0.2 rounds above the stored top, and an upper bound of -1e-300 lies below the stored bottom
  // 0.0, so each rules the group out.
  EXPECT_FALSE(ColumnPredicate(0, J::array({"0.2", nullptr}), T_DEC).group_may_match(zone, {}));
  EXPECT_FALSE(ColumnPredicate(0, J::array({nullptr, "-1e-300"}), T_DEC).group_may_match(zone, {}));
}

}  // namespace
}  // namespace qel
