/*
 * Turns one integer column into container bytes. When a bound is given, bound_step derives a step
 * from the column's range and quantise divides by it; the search then sees the quotients, while
 * the digest covers their multiples. _try_all encodes the column with each method in METHODS,
 * packs the residuals as varints and compresses them with each available back-end, keeping the
 * smallest total. The identity method's result doubles as the plain packing that caps the choice.
 */
#include "optimize/column_compression.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "common/errors.h"
#include "core/field_value.h"
#include "core/varint.h"
#include "optimize/column_container.h"
#include "optimize/entropy_backends.h"
#include "optimize/exact_rounding.h"
#include "optimize/method_table.h"
#include "optimize/residual_packing.h"

namespace qel::optimize {
namespace {

// 2^63 as a double: the first value above every int64, so a truncated step at or beyond it cannot
// be cast.
constexpr double kTwo63 = 9223372036854775808.0;

// The first shortest output of the packed bytes over available_backends(), as
// a candidate of `method` with `params`.
Candidate best_backend(const std::string& packed, int method, const std::string& params) {
  Candidate own;
  bool have_own = false;
  for (int id : available_backends()) {
    std::string out = CODECS(id).compress(packed);
    const std::uint64_t total = params.size() + out.size();
    // The strict comparison keeps the earlier back-end on equal totals. The header, length fields
    // and digest have the same size for every candidate, so params plus payload is all that
    // differs.
    if (!have_own || total < own.total) {
      own = {total, method, id, params, std::move(out)};
      have_own = true;
    }
  }
  return own;
}

// The integer nearest to x / step, ties to the even quotient, exactly.
i128 nearest_quotient(std::int64_t x, std::int64_t step) {
  // Works in 128 bits so neither 2 * rem nor the negation of the smallest int64 can overflow. For
  // 7 / 2, the truncated 3 with rem 1 is an odd tie and moves to 4; for 5 / 2, the even 2 stays.
  const i128 num = x, den = step;
  i128 q = num / den;  // toward zero
  const i128 rem = num - q * den;
  const i128 twice = rem < 0 ? -2 * rem : 2 * rem;
  const i128 away = (num < 0) != (den < 0) ? -1 : 1;
  if (twice > (den < 0 ? -den : den) || (twice == (den < 0 ? -den : den) && q % 2 != 0)) q += away;
  return q;
}

}  // namespace

SearchResult _try_all(std::span<const std::int64_t> x) {
  SearchResult result;
  const auto methods = METHODS();
  for (std::size_t id = 0; id < methods.size(); ++id) {
    Transformed t;
    try {
      t = methods[id].encode(x);
    } catch (const std::exception&) {
      continue;  // this method cannot take this column
    }
    const std::string packed = _varint(t.residual);
    // Frees the residual column before the back-ends run; only its packed bytes are needed from
    // here on.
    t.residual = Column();
    Candidate own = best_backend(packed, static_cast<int>(id), t.params);
    // Strict <, so on equal totals the earlier method stays.
    if (!result.best || own.total < result.best->total) result.best = own;
    if (id == 0) result.plain = std::move(own);
  }
  return result;
}

std::int64_t bound_step(std::span<const std::int64_t> x, double bound_frac) {
  if (x.empty()) throw InvalidValue("a bounded compress needs at least one value (the range of an empty column is undefined)");
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  // The range is taken in 128 bits so max - min cannot overflow, then rounded to a double. For
  // {10, 30} and a bound of 0.25, the step is trunc(2 * 0.25 * 20) = 10; a constant column uses a
  // range of 1.
  const double range = static_cast<double>(static_cast<i128>(*hi) - static_cast<i128>(*lo));
  double product = 2.0 * bound_frac;
  product = product * std::max(range, 1.0);
  if (std::isinf(product)) throw NumericOverflow("cannot convert float infinity to integer (the bound's step is infinite)");
  const double truncated = std::trunc(product);
  if (truncated >= kTwo63)
    throw NumericOverflow("the bound's step " + std::to_string(truncated) + " does not fit a signed 64-bit integer");
  // A product below 1, as from a tiny bound, still gives step 1.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(truncated));
}

Quantised quantise(std::span<const std::int64_t> x, std::int64_t step) {
  Quantised q;
  q.quantised.resize(x.size());
  q.rebuilt.resize(x.size());
  const double step_double = static_cast<double>(step);
  const i128 allowed = max_abs_error_of(step);
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::int64_t quotient = round_to_int64(static_cast<double>(x[i]) / step_double);
    std::int64_t rebuilt = wrap_mul(quotient, step);
    const i128 error = static_cast<i128>(rebuilt) - x[i];
    // The error may lie on either side of the value, so both signs are compared with floor(step /
    // 2). With step 4, x = 9 gives quotient 2, rebuilt 8 and error -1, which is within 2.
    if (error > allowed || -error > allowed) {
      // The double division missed (only possible beyond 2^53): recompute
      // exactly; its multiple is the nearest one, within floor(step / 2).
      const i128 exact = nearest_quotient(x[i], step);
      const i128 multiple = exact * step;
      // The quotient fits in 64 bits, but its multiple need not for a value close to either end of
      // the 64-bit range.
      if (multiple > std::numeric_limits<std::int64_t>::max() || multiple < std::numeric_limits<std::int64_t>::min())
        throw NumericOverflow("cannot keep the error bound: the nearest multiple of the step " + std::to_string(step) +
                              " to the value " + std::to_string(x[i]) + " is " + framework::to_decimal(multiple) +
                              ", outside the 64-bit range");
      quotient = static_cast<std::int64_t>(exact);
      rebuilt = static_cast<std::int64_t>(multiple);
    }
    q.quantised[i] = quotient;
    q.rebuilt[i] = rebuilt;
  }
  return q;
}

std::string compress_column(std::span<const std::int64_t> x, double bound_frac) {
  std::int64_t step = 0;
  Quantised q;
  std::span<const std::int64_t> searched = x;
  std::span<const std::int64_t> rebuilt = x;
  if (bound_frac > 0.0) {
    step = bound_step(x, bound_frac);
    q = quantise(x, step);
    searched = q.quantised;
    rebuilt = q.rebuilt;
  }

  SearchResult found = _try_all(searched);
  // The plain check: never worse than the plain packing under its best
  // back-end. Identity's result is that packing's result when identity ran.
  Candidate plain = found.plain ? std::move(*found.plain) : best_backend(_varint(searched), 0, std::string());
  // The best candidate wins on an equal total; plain is taken only when no method produced a
  // candidate or plain is strictly smaller.
  const Candidate c = (found.best && !(plain.total < found.best->total)) ? std::move(*found.best) : std::move(plain);
  return _pack(step != 0 ? MODE_BOUNDED : MODE_LOSSLESS, c.method, c.codec, c.params, c.payload, searched.size(), step,
               rebuilt);
}

}  // namespace qel::optimize
