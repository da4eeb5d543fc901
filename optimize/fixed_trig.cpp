#include "optimize/fixed_trig.h"

namespace qel::optimize {
namespace {

constexpr double kHalfPi = 1.57079632679489661923;

// Taylor series on [0, pi/4] in Horner form: the last term left out is below
// 2^-60 of the result there.
CosSin first_octant(double g) {
  const double z = g * g;
  double s = -1.0 / 51090942171709440000.0;  // -1/21!
  s = s * z + 1.0 / 121645100408832000.0;    // 1/19!
  s = s * z - 1.0 / 355687428096000.0;       // 1/17!
  s = s * z + 1.0 / 1307674368000.0;         // 1/15!
  s = s * z - 1.0 / 6227020800.0;            // 1/13!
  s = s * z + 1.0 / 39916800.0;              // 1/11!
  s = s * z - 1.0 / 362880.0;                // 1/9!
  s = s * z + 1.0 / 5040.0;                  // 1/7!
  s = s * z - 1.0 / 120.0;                   // 1/5!
  s = s * z + 1.0 / 6.0;                     // 1/3!
  const double sine = g - g * z * s;
  double c = 1.0 / 2432902008176640000.0;  // 1/20!
  c = c * z - 1.0 / 6402373705728000.0;    // 1/18!
  c = c * z + 1.0 / 20922789888000.0;      // 1/16!
  c = c * z - 1.0 / 87178291200.0;         // 1/14!
  c = c * z + 1.0 / 479001600.0;           // 1/12!
  c = c * z - 1.0 / 3628800.0;             // 1/10!
  c = c * z + 1.0 / 40320.0;               // 1/8!
  c = c * z - 1.0 / 720.0;                 // 1/6!
  c = c * z + 1.0 / 24.0;                  // 1/4!
  c = c * z - 0.5;                         // 1/2!
  const double cosine = 1.0 + z * c;
  return {cosine, sine};
}

}  // namespace

CosSin cos_sin_of_turn(u128 m, u128 n) {
  // 2*pi*m/n = quadrant * pi/2 + (pi/2) * rest/n with 0 <= rest < n.
  unsigned quadrant = 0;
  u128 rest = 4 * m;  // below 4n: at most three subtractions
  while (rest >= n) {
    rest -= n;
    ++quadrant;
  }
  // Within the quadrant, angles past pi/4 are taken from their complement.
  const bool upper_half = 2 * rest > n;
  const u128 g_units = upper_half ? n - rest : rest;
  const CosSin o = first_octant(kHalfPi * (static_cast<double>(g_units) / static_cast<double>(n)));
  const double c = upper_half ? o.sin : o.cos;  // cos and sin within the quadrant
  const double s = upper_half ? o.cos : o.sin;
  switch (quadrant & 3) {
    case 0: return {c, s};
    case 1: return {-s, c};
    case 2: return {-c, -s};
    default: return {s, -c};
  }
}

}  // namespace qel::optimize
