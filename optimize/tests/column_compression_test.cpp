/*
 * Tests the column compressor end to end: exact round trips, tie-breaking between methods and
 * back-ends, the search result, and the rule that turns an error bound into a quantisation step.
 * It also checks half-to-even quantisation and that bounded containers keep their certified
 * maximum error, even for values far beyond 2^53. The tests read container bytes directly: byte 5
 * is the mode, with 0 meaning lossless, and bytes 16 to 23 hold the step. A lossless container
 * always has step 0.
 */
#include "optimize/column_compression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/errors.h"
#include "core/varint.h"
#include "optimize/column_container.h"
#include "optimize/entropy_backends.h"
#include "optimize/residual_packing.h"

namespace qel::optimize {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Reads the step field as an 8-byte little-endian signed integer; byte 23 is the most significant.
std::int64_t step_of(const std::string& container) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(container[16 + i]);
  return static_cast<std::int64_t>(v);
}

// The plain packing's best size over the available back-ends.
std::size_t plain_size(const Column& x) {
  // Starts at SIZE_MAX, so the first available back-end always sets best.
  std::size_t best = SIZE_MAX;
  for (int id : available_backends()) best = std::min(best, CODECS(id).compress(_varint(x)).size());
  return best;
}

TEST(ColumnCompression, LosslessColumnsComeBackExactlyAndNeverLargerThanPlain) {
  std::mt19937_64 rng(8);
  std::vector<Column> columns = {{}, {42}, {kMin, kMax, 0, -1}};
  Column ramp, noise, clock;
  for (int i = 0; i < 3000; ++i) {
    ramp.push_back(1000 + 3 * i);
    noise.push_back(static_cast<std::int64_t>(rng()));
    // Values near 1.7e18 plus a steady increment with small jitter, so differences are far smaller
    // than the values themselves.
    clock.push_back(1'700'000'000'000'000'000 + i * 1'000'000'007LL + static_cast<std::int64_t>(rng() % 1000));
  }
  columns.insert(columns.end(), {ramp, noise, clock});
  for (const Column& x : columns) {
    const std::string c = compress_column(x);
    DecodedColumn d = decompress_column(c);
    EXPECT_EQ(d.values, x);
    EXPECT_EQ(d.metadata.mode, "lossless");
    EXPECT_EQ(c[5], '\0');
    EXPECT_EQ(step_of(c), 0);
    // 64 bytes is the fixed container overhead with empty parameters, as the empty-column test
    // below shows. A transformed column may therefore exceed the plain packing only by what its
    // parameters cost.
    EXPECT_LE(c.size(), plain_size(x) + 64) << x.size();
  }
}

TEST(ColumnCompression, TiesKeepTheEarlierMethodAndBackend) {
  // One value: delta and double delta give identity's residual and lose the tie.
  DecodedColumn one = decompress_column(compress_column(Column{7}));
  EXPECT_EQ(one.metadata.method, "identity");
  // Empty column: identity with the back-end whose output for no bytes is
  // shortest, the first in available_backends order among equals.
  std::size_t shortest = SIZE_MAX;
  std::string first_shortest;
  for (int id : available_backends()) {
    const std::size_t size = CODECS(id).compress("").size();
    // Strict < keeps the earliest back-end among equal sizes, mirroring the tie rule the
    // compressor is expected to follow.
    if (size < shortest) {
      shortest = size;
      first_shortest = std::string(CODECS(id).name);
    }
  }
  const std::string empty = compress_column(Column{});
  // With empty parameters, the container is 64 bytes plus the payload.
  EXPECT_EQ(empty.size(), 64 + shortest);
  EXPECT_EQ(decompress_column(empty).metadata.codec, first_shortest);
  EXPECT_EQ(decompress_column(empty).metadata.method, "identity");
}

TEST(ColumnCompression, SearchFindsTheTransformThatFits) {
  Column ramp;
  for (int i = 0; i < 20000; ++i) ramp.push_back(5 + 17 * i);
  SearchResult r = _try_all(ramp);
  // Method 0 is identity, so plain is the identity baseline. A differencing method turns a ramp
  // with slope 17 into an almost constant residual, which compresses far better.
  ASSERT_TRUE(r.best && r.plain);
  EXPECT_NE(r.best->method, 0);
  EXPECT_LT(r.best->total, r.plain->total);
  EXPECT_EQ(r.plain->method, 0);
}

TEST(ColumnCompression, StepRule) {
  Column thousand, hundred;
  for (int i = 0; i <= 1000; ++i) thousand.push_back(i);
  for (int i = 0; i <= 100; ++i) hundred.push_back(i);
  struct Case {
    const Column* x;
    double bound;
    std::int64_t step;
  };
  const Column constant(10, 123);
  // Every expected step matches floor(2 × bound × (max − min)), raised to at least 1. For example,
  // 2 × 0.29 × 100 in doubles falls just under 58, giving 57. A constant column, or a bound of
  // 1e-9, gives a product below 1 and so a step of 1.
  for (const Case& c : {Case{&thousand, 0.01, 20}, Case{&hundred, 0.29, 57}, Case{&hundred, 1.0, 200},
                        Case{&constant, 0.25, 1}, Case{&hundred, 1e-9, 1}})
    EXPECT_EQ(bound_step(*c.x, c.bound), c.step) << c.bound;
  // The range is exact even where max - min passes 2^63.
  EXPECT_EQ(bound_step(Column{kMin, kMax}, 0.125), std::int64_t{1} << 62);

  EXPECT_THROW(bound_step(Column{}, 0.5), InvalidValue);
  // 1e308 times the range overflows to infinity.
  EXPECT_THROW(bound_step(hundred, 1e308), NumericOverflow);        // infinite product
  EXPECT_THROW(bound_step(Column{kMin, kMax}, 0.5), NumericOverflow);  // step 2^64
  EXPECT_THROW(compress_column(Column{}, 0.5), InvalidValue);
}

TEST(ColumnCompression, QuantisationRoundsHalfToEven) {
  // With step 10, 5 / 10 = 0.5 becomes 0, 15 / 10 = 1.5 becomes 2 and 25 / 10 = 2.5 becomes 2:
  // halves go to the even neighbour, symmetrically for negatives. 6 becomes 1 and 4 becomes 0.
  const Quantised q = quantise(Column{5, 15, 25, -5, -15, 6, 4}, 10);
  EXPECT_EQ(q.quantised, (Column{0, 2, 2, 0, -2, 1, 0}));
  EXPECT_EQ(q.rebuilt, (Column{0, 20, 20, 0, -20, 10, 0}));
}

TEST(ColumnCompression, BoundedModeStoresTheStepAndCertifiesTheBound) {
  Column hundred;
  for (int i = 0; i <= 100; ++i) hundred.push_back(i);
  const std::string c = compress_column(hundred, 1.0);
  // 2 × 1.0 × 100 gives step 200.
  EXPECT_EQ(step_of(c), 200);
  DecodedColumn d = decompress_column(c);
  EXPECT_EQ(d.values, Column(101, 0));  // 100 / 200 = 0.5 goes to 0
  // All values become 0, so the worst error is at 100, exactly half the step.
  EXPECT_EQ(d.metadata.max_abs_error, 100);
  EXPECT_EQ(d.metadata.mode, "bounded");

  // A constant column has range 0, so the step is 1 and the container is still marked bounded.
  const std::string exact = compress_column(Column(20, -9), 0.25);  // step 1: values kept
  EXPECT_EQ(decompress_column(exact).values, Column(20, -9));
  EXPECT_EQ(decompress_column(exact).metadata.max_abs_error, 0);
  EXPECT_EQ(decompress_column(exact).metadata.mode, "bounded");

  // Zero, negative and NaN bounds all fall back to lossless mode with step 0.
  for (double off : {0.0, -0.5, std::nan("")}) {
    const std::string lossless = compress_column(hundred, off);
    EXPECT_EQ(lossless[5], '\0');
    EXPECT_EQ(step_of(lossless), 0);
  }
}

TEST(ColumnCompression, BoundHoldsBeyondTwoToThe53) {
  std::mt19937_64 rng(12);
  Column x;
  // Values just above 2^62 plus one value at −2^62, so the range is about 2^63.
  for (int i = 0; i < 2000; ++i) x.push_back((std::int64_t{1} << 62) + static_cast<std::int64_t>(rng() % 100'000'000));
  x.push_back(-(std::int64_t{1} << 62));
  for (double bound : {1e-12, 1e-15, 3e-17}) {
    const std::string c = compress_column(x, bound);
    DecodedColumn d = decompress_column(c);
    const std::int64_t max_err = d.metadata.max_abs_error;
    if (bound == 3e-17) {
      // A step below the spacing of doubles there: the double division alone
      // would miss the bound for some values, so the exact path is taken.
      int missed = 0;
      for (std::int64_t v : x) {
        const double q = std::nearbyint(static_cast<double>(v) / static_cast<double>(step_of(c)));
        // The same division done in doubles, with the error measured in 128 bits because a step
        // multiple minus a 64-bit value can exceed the int64 range.
        const i128 diff = static_cast<i128>(static_cast<std::int64_t>(q)) * step_of(c) - v;
        missed += (diff < 0 ? -diff : diff) > max_err;
      }
      EXPECT_GT(missed, 0);
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
      // i128 holds the difference of any two int64 values without wrapping.
      const i128 diff = static_cast<i128>(d.values[i]) - x[i];
      ASSERT_LE(diff < 0 ? -diff : diff, max_err) << "bound " << bound << " value " << x[i];
    }
  }
}

TEST(ColumnCompression, ABoundThatCannotBeKeptFailsClearly) {
  // Step 2^62: the nearest multiple to 2^63 - 1 is 2^63, outside the range.
  try {
    compress_column(Column{0, kMax}, 0.25);
    ADD_FAILURE();
  } catch (const NumericOverflow& e) {
    // Only a substring of the message is required, so extra detail in it does not break the test.
    EXPECT_NE(std::string(e.what()).find("cannot keep the error bound"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qel::optimize
