// The difference transforms (identity, delta, double delta) and the contract
// every transform meets: the encoder turns a column into parameter bytes and
// a residual of the same length; the decoder rebuilds the column from them.
// All arithmetic wraps modulo 2^64, so every column of 64-bit values, the
// extreme ones included, comes back bit for bit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::optimize {

using Column = std::vector<std::int64_t>;

struct Transformed {
  std::string params;
  Column residual;
};

// Encoders of delta and double delta fail (InvalidValue) on an empty column.
Transformed m_identity_e(std::span<const std::int64_t> x);
Column m_identity_d(std::string_view params, Column r, std::uint64_t n);
Transformed m_delta_e(std::span<const std::int64_t> x);
Column m_delta_d(std::string_view params, Column r, std::uint64_t n);

// r[0] = x[0], r[1] = x[1] - 2*x[0], r[i] = x[i] - 2*x[i-1] + x[i-2]: the
// delta taken twice, so r[1] is not the plain first difference.
Column _ddelta_pack(std::span<const std::int64_t> x);
Column _ddelta_unpack(Column r);

// Wrapping 64-bit arithmetic without signed overflow.
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

}  // namespace qel::optimize
