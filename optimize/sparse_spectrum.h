// Method 4, "fft_sparse": the column's real DFT keeps only its K strongest
// bins (K = min(12, nf)), stored as integers; the rebuilt approximation is
// subtracted and the difference is the residual.
//
// Parameter bytes: nf (u32 LE, = floor(n/2) + 1 when written), K (u32 LE),
// then three runs of K zigzag varints: bin indices ascending, real parts,
// imaginary parts.
//
// The inverse transform is part of the stored format: encoder and decoder
// rebuild the approximation with the same routine, sparse_inverse(), whose
// every operation is fixed (our own sine and cosine, a fixed summation
// order), so any build on any machine gets the same integers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "optimize/difference_transforms.h"

namespace qel::optimize {

inline constexpr int FFT_BINS = 12;

struct SpectrumBin {
  std::uint64_t index;
  std::int64_t re;
  std::int64_t im;
};

// Fails (InvalidValue) on an empty column or one whose nf does not fit 32 bits.
Transformed m_fft_e(std::span<const std::int64_t> x, int k = FFT_BINS);

// FixedWidthError for parameters shorter than 8 bytes; IndexLookup for runs
// that end early or an index at or beyond nf; InvalidValue for a negative or
// repeated index.
Column m_fft_d(std::string_view params, Column r, std::uint64_t n);

// x[t] = (Re S[0] + 2 * sum over kept 0 < j < n/2 of Re(S[j] e^(2 pi i j t / n))
//         + (n even) Re S[n/2] (-1)^t) / n, each to the nearest integer (ties
// to even), saturated. Bins must be in ascending index order; bins beyond
// floor(n/2) are ignored. O(K * n).
Column sparse_inverse(std::span<const SpectrumBin> bins, std::uint64_t n);

}  // namespace qel::optimize
