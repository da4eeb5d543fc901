// Cosine and sine of 2*pi*m/n for integers 0 <= m < n, computed by a fixed
// sequence of IEEE 754 double operations: the same bits on every machine and
// every build. (The C library's sin/cos choose among code paths by CPU, so
// they cannot be part of a stored format.) The angle is reduced to the first
// octant exactly in integers; the values at multiples of pi/2 are exact.
#pragma once

#include <cstdint>

#include "core/varint.h"

namespace qel::optimize {

struct CosSin {
  double cos;
  double sin;
};

CosSin cos_sin_of_turn(u128 m, u128 n);

}  // namespace qel::optimize
