// The one rule by which the optimizer turns a double into a 64-bit integer,
// used alike by every encoder and decoder that must agree bit for bit:
// nearest integer with ties to even, then saturation to [-2^63, 2^63 - 1]
// (NaN gives 0). A plain cast of an out-of-range double would be undefined.
//
// The optimizer library is compiled with -ffp-contract=off and without
// -ffast-math, so every floating-point operation in it is one IEEE 754 double
// operation in the order written: no fused multiply-add, no reassociation.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace qel::optimize {

inline std::int64_t round_to_int64(double value) {
  const double r = std::nearbyint(value);  // the default mode: ties to even
  constexpr double kTwo63 = 9223372036854775808.0;
  if (r >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (r < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  if (r != r) return 0;
  return static_cast<std::int64_t>(r);
}

}  // namespace qel::optimize
