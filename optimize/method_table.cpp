/*
 * Builds the fixed five-row method table and looks rows up by stored id. Double delta and the
 * parameterised encoders are adapted to the common Method signatures.
 */
#include "optimize/method_table.h"

#include <string>

#include "common/errors.h"
#include "optimize/linear_prediction.h"
#include "optimize/sparse_spectrum.h"

namespace qel::optimize {
namespace {

// Double delta stores no parameters; its residual alone rebuilds the column.
Transformed ddelta_e(std::span<const std::int64_t> x) { return {std::string(), _ddelta_pack(x)}; }
Column ddelta_d(std::string_view, Column r, std::uint64_t) { return _ddelta_unpack(std::move(r)); }

// The search calls every encoder with the column alone: default settings.
Transformed arlpc_e(std::span<const std::int64_t> x) { return m_arlpc_e(x); }
// Uses m_fft_e's default settings, which the decoder reads from the stored parameters.
Transformed fft_e(std::span<const std::int64_t> x) { return m_fft_e(x); }

// Row order fixes the stored ids 0 to 4 and the search's tie-break.
const std::array<Method, 5> kMethods = {{
    {"identity", m_identity_e, m_identity_d},
    {"delta", m_delta_e, m_delta_d},
    {"double_delta", ddelta_e, ddelta_d},
    {"ar_lpc", arlpc_e, m_arlpc_d},
    {"fft_sparse", fft_e, m_fft_d},
}};

}  // namespace

std::span<const Method> METHODS() { return kMethods; }

const Method& method_by_id(std::uint64_t id) {
  // The id is unsigned, so one bound check rejects every id past 4.
  if (id >= kMethods.size()) throw KeyLookup("unknown method id " + std::to_string(id));
  return kMethods[id];
}

}  // namespace qel::optimize
