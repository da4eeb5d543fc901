// Method 3, "ar_lpc": every value from position p on is predicted from the p
// values before it with least-squares weights stored as 12-bit fixed point;
// the residual holds the first p values unchanged, then value - prediction.
//
// Parameter bytes: the order p (one byte), then p zigzag varints q[0..p-1];
// weight k is q[k] / 4096 and weighs the value k + 1 positions back.
//
// Prediction, identical in encoder and decoder: s = 0.0; for k = 0..p-1 in
// order, s = s + w[k] * double(x[i-1-k]) (two separate IEEE operations);
// pred = s to the nearest integer, ties to even, saturated to int64.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "optimize/difference_transforms.h"

namespace qel::optimize {

inline constexpr int LPC_ORDER = 4;

// A column of at most p + 2 values gives the identity result (no parameters).
Transformed m_arlpc_e(std::span<const std::int64_t> x, int p = LPC_ORDER);

// IndexLookup for empty parameters or fewer than p coefficient varints.
Column m_arlpc_d(std::string_view params, Column r, std::uint64_t n);

}  // namespace qel::optimize
