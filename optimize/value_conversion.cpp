/*
 * Truncates a double toward zero into int64, refusing any value that has no such result.
 */
#include "optimize/value_conversion.h"

#include <cmath>

#include "common/errors.h"
#include "common/printed_forms.h"

namespace qel::optimize {

std::int64_t truncate_to_int64(double value) {
  if (std::isnan(value)) throw InvalidValue("cannot convert float NaN to integer");
  if (std::isinf(value)) throw NumericOverflow("cannot convert float infinity to integer");
  const double t = std::trunc(value);
  // Since 2^63 is exact in a double, -2^63 passes, while 2^63 itself, which int64 cannot hold, is
  // refused.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
    throw NumericOverflow("the value " + repr_float(value) + " does not fit a signed 64-bit integer");
  return static_cast<std::int64_t>(t);
}

}  // namespace qel::optimize
