#include "optimize/linear_prediction.h"

#include <Eigen/Dense>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "optimize/exact_rounding.h"
#include "optimize/residual_packing.h"

namespace qel::optimize {
namespace {

constexpr double kScale = 4096.0;  // 12 fractional bits
constexpr Eigen::Index kBlockRows = 1 << 15;

// The shared prediction: the sum in this exact order, one rounding per
// operation, so encoder and decoder get the same integer on any machine.
inline std::int64_t predict(const double* w, int p, const std::int64_t* at) {
  double s = 0.0;
  for (int k = 0; k < p; ++k) {
    const double t = w[k] * static_cast<double>(at[-1 - k]);
    s = s + t;
  }
  return round_to_int64(s);
}

// R of the QR decomposition of [A | b], built block by block so memory stays
// small for long columns: each block is stacked under the R so far and
// reduced again. The top-left p x p of the result is R of A and its last
// column holds Q^T b, which is all the least-squares fit needs.
Eigen::MatrixXd reduced_system(std::span<const std::int64_t> x, int p) {
  const Eigen::Index rows = static_cast<Eigen::Index>(x.size()) - p;
  const Eigen::Index width = p + 1;
  Eigen::MatrixXd r_so_far(0, width);
  for (Eigen::Index start = 0; start < rows; start += kBlockRows) {
    const Eigen::Index count = std::min(kBlockRows, rows - start);
    Eigen::MatrixXd stacked(r_so_far.rows() + count, width);
    stacked.topRows(r_so_far.rows()) = r_so_far;
    for (Eigen::Index j = 0; j < count; ++j) {
      const std::size_t i = static_cast<std::size_t>(p + start + j);  // target position
      for (int k = 0; k < p; ++k) stacked(r_so_far.rows() + j, k) = static_cast<double>(x[i - 1 - k]);
      stacked(r_so_far.rows() + j, p) = static_cast<double>(x[i]);
    }
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(stacked);
    const Eigen::Index keep = std::min(stacked.rows(), width);
    r_so_far = qr.matrixQR().topRows(keep).triangularView<Eigen::Upper>();
  }
  return r_so_far;
}

// Minimum-norm least-squares solution of M c = rhs through the singular
// value decomposition, every singular value at or below cutoff_factor * the
// largest one counted as zero.
Eigen::VectorXd min_norm_solution(const Eigen::MatrixXd& m, const Eigen::VectorXd& rhs, double cutoff_factor) {
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& sigma = svd.singularValues();
  Eigen::VectorXd c = Eigen::VectorXd::Zero(m.cols());
  if (sigma.size() == 0) return c;
  const double cutoff = cutoff_factor * sigma(0);
  for (Eigen::Index i = 0; i < sigma.size(); ++i) {
    if (!(sigma(i) > cutoff)) continue;
    c += svd.matrixV().col(i) * (svd.matrixU().col(i).dot(rhs) / sigma(i));
  }
  return c;
}

// Least-squares weights of the order-p predictor, before quantising.
Eigen::VectorXd fit(std::span<const std::int64_t> x, int p) {
  const Eigen::Index rows = static_cast<Eigen::Index>(x.size()) - p;
  const double cutoff_factor =
      std::numeric_limits<double>::epsilon() * static_cast<double>(std::max<Eigen::Index>(rows, p));
  if (rows >= p) {
    // The singular values of R equal those of A; no (n - p)-row U is formed.
    const Eigen::MatrixXd r = reduced_system(x, p);
    Eigen::MatrixXd r_a = Eigen::MatrixXd::Zero(p, p);
    Eigen::VectorXd qtb = Eigen::VectorXd::Zero(p);
    const Eigen::Index have = std::min<Eigen::Index>(r.rows(), p);
    r_a.topRows(have) = r.topLeftCorner(have, p);
    qtb.head(have) = r.col(p).head(have);
    return min_norm_solution(r_a, qtb, cutoff_factor);
  }
  // Fewer equations than unknowns (7 values with order 4): the SVD directly.
  Eigen::MatrixXd a(rows, p);
  Eigen::VectorXd b(rows);
  for (Eigen::Index j = 0; j < rows; ++j) {
    const std::size_t i = static_cast<std::size_t>(p + j);
    for (int k = 0; k < p; ++k) a(j, k) = static_cast<double>(x[i - 1 - k]);
    b(j) = static_cast<double>(x[i]);
  }
  return min_norm_solution(a, b, cutoff_factor);
}

}  // namespace

Transformed m_arlpc_e(std::span<const std::int64_t> x, int p) {
  if (p < 1 || p > 255) throw InvalidValue("ar_lpc order must be in 1..255 (got " + std::to_string(p) + ")");
  if (x.size() <= static_cast<std::size_t>(p) + 2) return m_identity_e(x);

  const Eigen::VectorXd c = fit(x, p);
  std::vector<std::int64_t> q(static_cast<std::size_t>(p));
  std::vector<double> w(static_cast<std::size_t>(p));
  for (int k = 0; k < p; ++k) {
    q[k] = round_to_int64(c(k) * kScale);
    w[k] = static_cast<double>(q[k]) / kScale;
  }

  Transformed out;
  out.params.push_back(static_cast<char>(p));
  out.params += _varint(q);
  out.residual.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    out.residual[i] = i < static_cast<std::size_t>(p) ? x[i] : wrap_sub(x[i], predict(w.data(), p, x.data() + i));
  return out;
}

Column m_arlpc_d(std::string_view params, Column r, std::uint64_t) {
  if (params.empty()) throw IndexLookup("ar_lpc parameters are empty");
  const int p = static_cast<unsigned char>(params[0]);
  const std::vector<std::int64_t> q = _unvarint(params.substr(1), static_cast<std::uint64_t>(p)).first;
  std::vector<double> w(static_cast<std::size_t>(p));
  for (int k = 0; k < p; ++k) w[k] = static_cast<double>(q[k]) / kScale;
  // In place: position i reads only the positions before it, already rebuilt.
  for (std::size_t i = static_cast<std::size_t>(p); i < r.size(); ++i)
    r[i] = wrap_add(predict(w.data(), p, r.data() + i), r[i]);
  return r;
}

}  // namespace qel::optimize
