// Byte counts and estimates that may pass what 64 bits count (a figure read
// from a file, a product of two of them) stop at UINT64_MAX rather than
// wrap around to a small number that would let work through.
#pragma once

#include <cstdint>

namespace qel {

inline std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

inline std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace qel
