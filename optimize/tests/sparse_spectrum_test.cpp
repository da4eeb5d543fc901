/*
 * Tests the sparse spectrum codec: m_fft_e turns an integer column into a parameter string plus an
 * integer residual, and m_fft_d rebuilds the column from the string, the residual and the length.
 * The parameter string is read directly here. It holds a little-endian 32-bit bin count nf and a
 * 32-bit count K of stored bins, then three runs of K values each, read by _unvarint: bin indices,
 * real parts and imaginary parts. _unvarint returns the values and the bytes it consumed, so each
 * run starts where the previous one ended. The tests check exact round trips on ordinary and
 * extreme columns, the decoder's errors on malformed strings, and the fixed trig helper
 * cos_sin_of_turn.
 */
#include "optimize/sparse_spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "optimize/fixed_trig.h"
#include "optimize/residual_packing.h"

namespace qel::optimize {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Gives the little-endian 4-byte form of v, as the params header stores its counts; u32(6) is the
// bytes 06 00 00 00.
std::string u32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Reads K from params bytes 4 and 5 only, the low 16 bits of the stored count; this is enough for
// K up to 12, and params must be at least 6 bytes long.
std::uint32_t stored_k(const std::string& params) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(params[4])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(params[5])) << 8;
}

TEST(SparseSpectrum, SmallColumnsStoreTheirWholeSpectrum) {
  Transformed one = m_fft_e(Column{5});
  EXPECT_EQ(to_hex(one.params), "010000000100000000" "0a00");
  EXPECT_EQ(one.residual, Column{0});

  Transformed four = m_fft_e(Column{1, 2, 3, 4});
  EXPECT_EQ(to_hex(four.params), "0300000003000000" "000204" "140303" "000400");
  EXPECT_EQ(four.residual, Column(4, 0));
}

TEST(SparseSpectrum, BinCountsAndRealOnlyBins) {
  std::mt19937_64 rng(1);
  // The lengths sit on both sides of 22 and 23, where n/2+1 first reaches 12, and include both odd
  // and even values.
  for (std::size_t n : {2u, 3u, 22u, 23u, 24u, 25u, 100u, 997u, 1024u}) {
    Column x(n);
    for (auto& v : x) v = static_cast<std::int64_t>(rng() % 100000) - 50000;
    Transformed t = m_fft_e(x);
    // These are the real-input bins 0..n/2: n=23 and n=22 both give nf=12, and n=3 gives 2.
    const std::uint32_t nf = static_cast<std::uint32_t>(n / 2 + 1);
    EXPECT_EQ(t.params.substr(0, 4), u32(nf));
    // At most 12 bins are kept: n=2 stores both of its 2 bins, while n=1024 (nf 513) stores 12.
    EXPECT_EQ(stored_k(t.params), std::min<std::uint32_t>(12, nf)) << n;
    // The imaginary parts of bin 0 and (n even) bin n/2 are 0.
    const std::uint32_t k = stored_k(t.params);
    // The consumed counts a, b and c must add up to the whole string, which the next check
    // confirms.
    auto [idx, a] = _unvarint(std::string_view(t.params).substr(8), k);
    auto [re, b] = _unvarint(std::string_view(t.params).substr(8 + a), k);
    auto [im, c] = _unvarint(std::string_view(t.params).substr(8 + a + b), k);
    EXPECT_EQ(8 + a + b + c, t.params.size());
    for (std::size_t j = 0; j < k; ++j) {
      if (j > 0) {
        EXPECT_LT(idx[j - 1], idx[j]);
      }
      if (idx[j] == 0 || (n % 2 == 0 && static_cast<std::size_t>(idx[j]) == n / 2)) {
        EXPECT_EQ(im[j], 0) << n;
      }
    }
    // The residual makes decoding exact however few bins are kept.
    EXPECT_EQ(m_fft_d(t.params, t.residual, n), x);
  }
}

TEST(SparseSpectrum, ConstantColumnLeavesNoResidual) {
  for (std::size_t n : {1u, 7u, 24u, 1000u}) {
    for (std::int64_t c : {std::int64_t{3}, std::int64_t{-77}, std::int64_t{1} << 28}) {
      Transformed t = m_fft_e(Column(n, c));
      EXPECT_EQ(t.residual, Column(n, 0)) << n << " " << c;
      auto [idx, a] = _unvarint(std::string_view(t.params).substr(8), stored_k(t.params));
      auto [re, b] = _unvarint(std::string_view(t.params).substr(8 + a), stored_k(t.params));
      auto [im, d] = _unvarint(std::string_view(t.params).substr(8 + a + b), stored_k(t.params));
      for (std::size_t j = 0; j < idx.size(); ++j) {
        // A constant column's only nonzero bin is 0, whose real part is the sum n*c; for example
        // n=7 and c=-77 give -539.
        EXPECT_EQ(re[j], idx[j] == 0 ? static_cast<std::int64_t>(n) * c : 0);
        EXPECT_EQ(im[j], 0);
      }
    }
  }
}

TEST(SparseSpectrum, EncodeThenDecodeIsExactOnExtremeColumns) {
  std::mt19937_64 rng(2);
  std::vector<Column> columns;
  for (std::size_t n : {5u, 64u, 257u, 4096u}) {
    Column extremes(n), big(n), huge_sum(n);
    for (std::size_t t = 0; t < n; ++t) {
      // Every third value is kMin, the next kMax, the next random, so the column mixes both
      // extremes of int64.
      extremes[t] = t % 3 == 0 ? kMin : (t % 3 == 1 ? kMax : static_cast<std::int64_t>(rng()));
      big[t] = (std::int64_t{1} << 60) + static_cast<std::int64_t>(rng() % 1000003);  // beyond 2^53
      huge_sum[t] = kMax - static_cast<std::int64_t>(t);  // n * |x| far beyond 2^63: stored parts saturate
    }
    columns.insert(columns.end(), {extremes, big, huge_sum});
  }
  for (const Column& x : columns) {
    Transformed t = m_fft_e(x);
    // The round trip must stay exact even where the stored parts cannot hold the true sums.
    EXPECT_EQ(m_fft_d(t.params, t.residual, x.size()), x);
  }
}

// The column holds two tones, at bins 3 and 40 of 3000, with amplitudes 1e6 and 2e5; the test
// expects only rounding, at most 1, to remain in the residual.
TEST(SparseSpectrum, APeriodicColumnLeavesASmallResidual) {
  Column x(3000);
  for (std::size_t t = 0; t < x.size(); ++t) {
    // Taking 3*t % 3000 keeps the turn numerator below n.
    const CosSin a = cos_sin_of_turn(3 * t % 3000, 3000);
    const CosSin b = cos_sin_of_turn(40 * t % 3000, 3000);
    x[t] = std::llround(1e6 * a.cos + 2e5 * b.sin);
  }
  Transformed t = m_fft_e(x);
  std::int64_t worst = 0;
  for (std::int64_t r : t.residual) worst = std::max(worst, std::abs(r));
  EXPECT_LE(worst, 1);
}

TEST(SparseSpectrum, DecoderRefusesMalformedParameters) {
  const Column r(10, 0);
  // This header gives nf 6 and K 2 for the cases built on it; a residual of length 10 also gives
  // 10/2+1 = 6.
  const std::string header = u32(6) + u32(2);
  struct Case {
    std::string params;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"", "struct.error"},
      {std::string("\x06\x00\x00\x00\x01\x00\x00", 7), "struct.error"},
      {header + std::string("\x00\x02\x0a\x0a\x00", 5), "IndexError"},                  // im run ends early
      {header + std::string("\x00\x0c\x0a\x0a\x00\x00", 6), "IndexError"},              // index 6 = nf
      {header + std::string("\x01\x02\x0a\x0a\x00\x00", 6), "ValueError"},              // index -1
      {header + std::string("\x02\x02\x0a\x0a\x00\x00", 6), "ValueError"},              // index 1 twice
      {u32(6) + u32(0xFFFFFFFF) + std::string(40, '\x00'), "IndexError"},              // K far beyond the bytes
  };
  for (const auto& c : cases) {
    // Each case must throw an Error of the listed kind; a normal return is itself a failure,
    // reported with the input's hex.
    try {
      m_fft_d(c.params, r, r.size());
      ADD_FAILURE() << to_hex(c.params);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << to_hex(c.params) << ": " << e.what();
    }
  }
}

TEST(SparseSpectrum, BinsBeyondHalfTheLengthAreIgnored) {
  // nf larger than floor(n/2) + 1: bin 9 of a 10-value column adds nothing.
  const Column r(10, 1);
  // A string with nf 20 and two stored bins is compared against one with nf 6 and a single bin.
  const std::string with_far_bin = u32(20) + u32(2) + std::string("\x00\x12\x14\x7f\x00\x00", 6);
  const std::string without = u32(6) + u32(1) + std::string("\x00\x14\x00", 3);
  EXPECT_EQ(m_fft_d(with_far_bin, r, 10), m_fft_d(without, r, 10));
  EXPECT_EQ(m_fft_d(without, r, 10), Column(10, 2));  // 10 / 10 = 1 everywhere, plus r
  // Stored order does not matter: the sum runs in ascending bin order.
  const std::string two = u32(6) + u32(2) + std::string("\x00\x02", 2) + std::string("\x14\x28", 2) + std::string("\x00\x06", 2);
  const std::string swapped = u32(6) + u32(2) + std::string("\x02\x00", 2) + std::string("\x28\x14", 2) + std::string("\x06\x00", 2);
  EXPECT_EQ(m_fft_d(two, r, 10), m_fft_d(swapped, r, 10));
  // An empty column has no spectrum and is refused with InvalidValue.
  EXPECT_THROW(m_fft_e(Column{}), InvalidValue);
}

TEST(FixedTrig, ExactAtQuarterTurnsAndCloseEverywhere) {
  // Each length is divisible by 4, so n/4, n/2 and 3n/4 are exact quarter turns, up to 2^40.
  for (std::uint64_t n : {4ull, 8ull, 12ull, 1000ull, 1ull << 40}) {
    const CosSin q0 = cos_sin_of_turn(0, n), q1 = cos_sin_of_turn(n / 4, n), q2 = cos_sin_of_turn(n / 2, n),
                 q3 = cos_sin_of_turn(3 * n / 4, n);
    EXPECT_EQ(q0.cos, 1.0);
    EXPECT_EQ(q0.sin, 0.0);
    EXPECT_EQ(q1.cos, 0.0);
    EXPECT_EQ(q1.sin, 1.0);
    EXPECT_EQ(q2.cos, -1.0);
    EXPECT_EQ(q2.sin, 0.0);
    EXPECT_EQ(q3.cos, 0.0);
    EXPECT_EQ(q3.sin, -1.0);
  }
  std::mt19937_64 rng(4);
  for (int i = 0; i < 100000; ++i) {
    // n lies in [1, 2^40] and m in [0, n); the reference is computed in long double with a
    // tolerance of 4e-16.
    const u128 n = (rng() % (1ull << 40)) + 1;
    const u128 m = static_cast<u128>(rng()) % n;
    const long double angle = 2.0L * 3.14159265358979323846264338327950288L * static_cast<long double>(m) / static_cast<long double>(n);
    const CosSin cs = cos_sin_of_turn(m, n);
    EXPECT_NEAR(cs.cos, static_cast<double>(std::cos(angle)), 4e-16);
    EXPECT_NEAR(cs.sin, static_cast<double>(std::sin(angle)), 4e-16);
  }
  // Turns beyond 2^64: m and n near 2^100.
  const u128 big_n = (static_cast<u128>(1) << 100) + 12;
  // big_n = 2^100 + 12 is even, so big_n/2 is an exact half turn with m and n wider than 64 bits,
  // and cos must be exactly -1.
  const CosSin half = cos_sin_of_turn(big_n / 2, big_n);
  EXPECT_EQ(half.cos, -1.0);
}

}  // namespace
}  // namespace qel::optimize
