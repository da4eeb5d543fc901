// Column compression: every transform of METHODS with every available
// back-end, the smallest result kept (earlier method, then earlier back-end
// in available_backends() order, on equal size), never larger than the plain
// packing of the column under its best back-end. With a positive bound fraction the
// column is first quantised by a step derived from the bound, and the
// container proves the rebuilt column and reports its error bound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "optimize/difference_transforms.h"

namespace qel::optimize {

struct Candidate {
  std::uint64_t total = 0;  // params + payload bytes
  int method = 0;
  int codec = 0;
  std::string params;
  std::string payload;
};

struct SearchResult {
  std::optional<Candidate> best;
  // The identity method's best: its residual packs into exactly the plain
  // packing, so this is also the plain check's result, found without a
  // second round of compressions. Absent when identity was skipped.
  std::optional<Candidate> plain;
};

// The exhaustive search. An encoder that fails drops its method for this
// column; packing and back-end errors end the search.
SearchResult _try_all(std::span<const std::int64_t> x);

// The step of the bounded mode: max(1, trunc(2 * bound_frac * max(range, 1)))
// with the range max - min taken exactly, then as a double. InvalidValue for
// an empty column; NumericOverflow when the product is infinite or the step
// would not fit the signed 64-bit step field.
std::int64_t bound_step(std::span<const std::int64_t> x, double bound_frac);

struct Quantised {
  Column quantised;  // what the transforms see
  Column rebuilt;    // quantised * step: what the trailer proves
};

// Each value divided by step to the nearest integer (ties to even), so that
// every rebuilt value lies within floor(step / 2) of its input. The double
// division is used where it keeps that bound; beyond 2^53 where it would not,
// the quotient is recomputed exactly in integers. NumericOverflow when even
// the exact quotient's multiple leaves the 64-bit range.
Quantised quantise(std::span<const std::int64_t> x, std::int64_t step);

// The container bytes. bound_frac > 0 selects the bounded mode; 0, negative
// and NaN select lossless.
std::string compress_column(std::span<const std::int64_t> x, double bound_frac = 0.0);

}  // namespace qel::optimize
