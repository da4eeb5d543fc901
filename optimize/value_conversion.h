// How loaded numbers become column values: reals are truncated toward zero.
// A real with no signed 64-bit value (NaN, an infinity, or beyond the range
// after truncation) is refused rather than silently changed: the user's
// column would otherwise come back different without a word.
#pragma once

#include <cstdint>

namespace qel::optimize {

// InvalidValue for NaN, NumericOverflow for an infinity or a value outside
// [-2^63, 2^63) after truncation.
std::int64_t truncate_to_int64(double value);

}  // namespace qel::optimize
