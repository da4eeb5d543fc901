/*
 * Identity, delta and double-delta transforms with their inverses, all in wrapping 64-bit
 * arithmetic, so the residuals sum back to the exact input even when a difference overflows.
 */
#include "optimize/difference_transforms.h"

#include "common/errors.h"

namespace qel::optimize {
namespace {

Column delta_of(std::span<const std::int64_t> x) {
  Column r(x.size());
  if (x.empty()) return r;
  r[0] = x[0];
  for (std::size_t i = 1; i < x.size(); ++i) r[i] = wrap_sub(x[i], x[i - 1]);
  return r;
}

void running_sum(Column& r) {
  for (std::size_t i = 1; i < r.size(); ++i) r[i] = wrap_add(r[i - 1], r[i]);
}

void require_values(std::span<const std::int64_t> x, const char* method) {
  if (x.empty()) throw InvalidValue(std::string(method) + " needs at least one value");
}

}  // namespace

Transformed m_identity_e(std::span<const std::int64_t> x) { return {std::string(), Column(x.begin(), x.end())}; }

// Params and n are ignored; the residuals are the values.
Column m_identity_d(std::string_view, Column r, std::uint64_t) { return r; }

Transformed m_delta_e(std::span<const std::int64_t> x) {
  require_values(x, "delta");
  return {std::string(), delta_of(x)};
}

Column m_delta_d(std::string_view, Column r, std::uint64_t) {
  running_sum(r);
  return r;
}

Column _ddelta_pack(std::span<const std::int64_t> x) {
  require_values(x, "double delta");
  Column d = delta_of(x);
  // Second pass in place, from the end, so each step still sees d[i - 1].
  for (std::size_t i = d.size() - 1; i > 0; --i) d[i] = wrap_sub(d[i], d[i - 1]);
  return d;
}

Column _ddelta_unpack(Column r) {
  // Two running sums undo the two differences: {1, 2, 2} becomes {1, 3, 5}, then {1, 4, 9}.
  running_sum(r);
  running_sum(r);
  return r;
}

}  // namespace qel::optimize
