// NPY array files: reading any numeric array (format versions 1, 2 and 3,
// either byte order, C or Fortran order, any shape) as a flat column in
// row-major order, and writing a column as numpy writes a one-dimensional
// little-endian int64 array (format version 1.0).
//
// Element types read: |b1 (truth values as 0 and 1), i1-i8, u1-u8 (unsigned
// values taken modulo 2^64), f2, f4, f8 and the complex c8, c16 (their real
// part); reals truncated toward zero (value_conversion.h). Object, string,
// structured and date types are refused: nothing is ever unpickled.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "optimize/difference_transforms.h"

namespace qel::optimize {

// InvalidValue for a file that is not an NPY array of numbers, a malformed
// header or data that end before the shape's element count.
Column read_npy(std::string_view file);

std::string npy_int64_file(std::span<const std::int64_t> column);

}  // namespace qel::optimize
