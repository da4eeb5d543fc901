/*
 * Tests the linear-prediction pair m_arlpc_e and m_arlpc_d, where x[t] is rebuilt as a rounded
 * weighted sum of the previous p values plus the residual r[t], and the first p residuals are the
 * raw values. The parameters are a count byte p followed by p zigzag varint weights scaled so that
 * 4096 means 1. For example, 0x80 0x40 is the varint 8192, which zigzag-decodes to 4096, a weight
 * of 1. Columns of six or fewer values get no parameters. Longer columns get p = 4, and the
 * encoder's output must always decode back exactly, even at the int64 limits.
 */
#include "optimize/linear_prediction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/errors.h"
#include "common/printed_forms.h"

namespace qel::optimize {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Builds a byte string from small ints so that parameter bytes above 0x7F can be written as
// literals.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

TEST(LinearPrediction, DecoderRebuildsHandMadeParameters) {
  struct Case {
    std::string params;
    Column r;
    Column expected;
  };
  // In the rounding cases 0x80 0x20 is the weight 2048, or one half. The prediction 0.5 * 7 = 3.5
  // becomes 4, while 0.5 * 5 = 2.5 becomes 2 and then 0.5 * 2 = 1 gives 1, so halves round to the
  // even neighbour.
  const std::vector<Case> cases = {
      {bytes({0x01, 0x80, 0x40}), {5, 1, 1, 1}, {5, 6, 7, 8}},                      // weight 1
      {bytes({0x02, 0x80, 0x80, 0x01, 0xFF, 0x3F}), {1, 3, 0, 0}, {1, 3, 5, 7}},    // weights 2, -1
      {bytes({0x01, 0x80, 0x20}), {7, 0}, {7, 4}},                                  // 3.5 goes to 4
      {bytes({0x01, 0x80, 0x20}), {5, 0, 0}, {5, 2, 1}},                            // 2.5 goes to 2
      {bytes({0x01, 0x80, 0x20, 0x55, 0x66}), {5, 0, 0}, {5, 2, 1}},                // bytes after p varints ignored
      {bytes({0x01, 0x80, 0x40}), {kMax, 1}, {kMax, kMin}},                        // pred + r wraps
      {bytes({0x02, 0x80, 0x40}), {1, 2, 3}, {}},                                   // p = 2, one varint: error
  };
  for (const auto& c : cases) {
    // An empty expected column marks a case that must throw rather than decode.
    if (c.expected.empty()) {
      EXPECT_THROW(m_arlpc_d(c.params, c.r, c.r.size()), IndexLookup);
      continue;
    }
    EXPECT_EQ(m_arlpc_d(c.params, c.r, c.r.size()), c.expected) << to_hex(c.params);
  }
  // Empty parameters lack even the count byte, so the read fails before any residual is used.
  EXPECT_THROW(m_arlpc_d("", {1, 2}, 2), IndexLookup);
}

TEST(LinearPrediction, ShortColumnsAreIdentity) {
  for (std::size_t n = 0; n <= 6; ++n) {
    Column x(n, 9);
    Transformed t = m_arlpc_e(x);
    EXPECT_TRUE(t.params.empty());
    EXPECT_EQ(t.residual, x);
  }
}

TEST(LinearPrediction, ZeroAndConstantColumnsFitKnownWeights) {
  // Each length is at least seven, so each takes the fitted path with four weights.
  for (std::size_t n : {7u, 8u, 9u, 50u, 100'001u}) {
    Transformed zeros = m_arlpc_e(Column(n, 0));
    EXPECT_EQ(to_hex(zeros.params), "0400000000") << n;
    EXPECT_EQ(zeros.residual, Column(n, 0));
    for (std::int64_t c : {std::int64_t{1}, std::int64_t{-5}, std::int64_t{123456789}, (std::int64_t{1} << 50) - 3}) {
      Transformed t = m_arlpc_e(Column(n, c));
      // Minimum-norm weights 1/4 each: q = 1024.
      EXPECT_EQ(to_hex(t.params), "048010801080108010") << n << " " << c;
      // Only the first four residuals carry c. After that, the sum 4 * (c / 4) predicts c exactly
      // and leaves zero.
      Column expected(n, 0);
      for (int i = 0; i < 4; ++i) expected[i] = c;
      EXPECT_EQ(t.residual, expected) << n << " " << c;
    }
  }
}

Column noisy_signal(std::size_t n, std::int64_t offset, unsigned seed) {
  std::mt19937_64 rng(seed);
  Column x;
  for (std::size_t i = 0; i < n; ++i)
    x.push_back(offset + static_cast<std::int64_t>(std::llround(30000.0 * std::sin(0.07 * static_cast<double>(i)))) +
                static_cast<std::int64_t>(rng() % 7) - 3);
  return x;
}

TEST(LinearPrediction, EncodeThenDecodeIsExactOnAnyColumn) {
  std::mt19937_64 rng(5);
  std::vector<Column> columns = {noisy_signal(5000, 0, 1), noisy_signal(7, 0, 2),
                                 noisy_signal(3000, 1'700'000'000'000'000'000, 3)};  // beyond 2^53
  // The value cycles through kMax, kMin and a random value, so every prediction window mixes both
  // extremes.
  Column extremes;
  for (int i = 0; i < 500; ++i) extremes.push_back(i % 3 == 0 ? kMax : (i % 3 == 1 ? kMin : static_cast<std::int64_t>(rng())));
  columns.push_back(extremes);
  Column near_limit;  // predictions near +-2^63 saturate the same way on both sides
  for (int i = 0; i < 400; ++i) near_limit.push_back(kMax - static_cast<std::int64_t>(rng() % 2048));
  columns.push_back(near_limit);
  for (const Column& x : columns) {
    Transformed t = m_arlpc_e(x);
    // Every column here has seven or more values, so the encoder must always choose four weights.
    ASSERT_EQ(t.params[0], '\x04');
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.residual[i], x[i]);
    EXPECT_EQ(m_arlpc_d(t.params, t.residual, x.size()), x);
  }
}

TEST(LinearPrediction, ASignalLeavesASmallResidual) {
  const Column x = noisy_signal(20000, 0, 9);
  Transformed t = m_arlpc_e(x);
  std::int64_t worst = 0;
  // Samples start at index 4, past the raw leading values. The noise is only plus or minus three
  // on an amplitude of 30000, so a good fit keeps every residual small.
  for (std::size_t i = 4; i < x.size(); ++i) worst = std::max(worst, std::abs(t.residual[i]));
  EXPECT_LT(worst, 40);
}

}  // namespace
}  // namespace qel::optimize
