/*
 * Approximates an integer column by a few terms of its real discrete Fourier spectrum and keeps
 * the exact difference as the residual. m_fft_e takes the spectrum with FFTW, keeps the strongest
 * bins as rounded integers and rebuilds the approximation from them with sparse_inverse. It
 * subtracts that approximation from the input and writes the kept bins into the parameter bytes.
 * m_fft_d reads and checks those bytes, sorts the bins, rebuilds the same approximation and adds
 * it back to the residual. Both directions rely on sparse_inverse getting identical integers from
 * identical bins, which is why the encoder rebuilds from the stored integers rather than from the
 * double spectrum.
 */
#include "optimize/sparse_spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "optimize/exact_rounding.h"
#include "optimize/fixed_trig.h"
#include "optimize/residual_packing.h"

namespace qel::optimize {
namespace {

// The largest value a 4-byte field can hold. m_fft_e refuses any column whose nf would exceed it,
// so put_u32 never drops the high bits of nf, or of the kept count, which is at most nf.
constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFull;

// Writes the low 32 bits of v, least significant byte first; for example, 258 becomes the bytes 02
// 01 00 00.
void put_u32(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads four bytes starting at `at`, in the order put_u32 writes them. The caller must ensure at +
// 4 does not pass the end; m_fft_d does this by requiring 8 bytes before it reads offsets 0 and 4.
std::uint64_t get_u32(std::string_view b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// A deleter, so the unique_ptrs below release FFTW's buffers with fftw_free, as memory from
// fftw_alloc_* requires, even when a later throw leaves forward_dft.
struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};

// The unnormalised forward real DFT, bins 0 .. floor(n/2). Only decides which
// bins are kept and their stored integers, never what a decoder computes.
std::vector<std::pair<double, double>> forward_dft(std::span<const std::int64_t> x) {
  const std::size_t n = x.size();
  const std::size_t nf = n / 2 + 1;
  std::unique_ptr<double, FftwFree> in(fftw_alloc_real(n));
  std::unique_ptr<fftw_complex, FftwFree> out(fftw_alloc_complex(nf));
  if (!in || !out) throw OutOfMemory("no memory for the transform of " + std::to_string(n) + " values");
  // One dimension of length n with unit input and output strides. With zero loop dimensions passed
  // to the guru planner, this is a single transform.
  fftw_iodim64 dim{static_cast<std::ptrdiff_t>(n), 1, 1};
  // FFTW_ESTIMATE and no wisdom: the plan, hence the spectrum, depends on n
  // alone, so an encode is repeatable.
  fftw_plan plan = fftw_plan_guru64_dft_r2c(1, &dim, 0, nullptr, in.get(), out.get(), FFTW_ESTIMATE);
  if (!plan) throw InvalidValue("no transform plan for " + std::to_string(n) + " values");
  // The input is filled after planning, because FFTW planners other than FFTW_ESTIMATE may
  // overwrite the arrays. Values beyond 2^53 in magnitude are rounded on their way to double.
  for (std::size_t t = 0; t < n; ++t) in.get()[t] = static_cast<double>(x[t]);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  std::vector<std::pair<double, double>> spectrum(nf);
  // A real input's spectrum is conjugate-symmetric, so only bins 0 to n/2 are copied. For n = 10
  // that is 6 (re, im) pairs.
  for (std::size_t j = 0; j < nf; ++j) spectrum[j] = {out.get()[j][0], out.get()[j][1]};
  return spectrum;
}

}  // namespace

// Bin 0 and, when n is even, bin n/2 are their own mirror images, so each counts once. Every other
// kept bin also stands for its mirror n − j and is doubled. For n = 10, half is 5: bin 5 is the
// Nyquist bin and bins 1 to 4 are regular. For n = 9, half is 4 and bin 4 is regular.
Column sparse_inverse(std::span<const SpectrumBin> bins, std::uint64_t n) {
  Column recon(static_cast<std::size_t>(n));
  // An empty column gives an empty result and never reads the bins.
  if (n == 0) return recon;
  const std::uint64_t half = n / 2;
  const bool even = n % 2 == 0;

  bool has_zero = false, has_nyquist = false;
  double zero_re = 0.0, nyquist_re = 0.0;
  struct Regular {
    std::uint64_t j;
    double re, im;
    std::uint64_t turn;  // j * t mod n, kept exact by adding j per step
  };
  std::vector<Regular> regular;
  // Each bin is taken as given; a repeated index would be summed twice. m_fft_d rejects repeats
  // before calling, and m_fft_e passes distinct ranked indices.
  for (const SpectrumBin& b : bins) {
    if (b.index > half) continue;
    if (b.index == 0) {
      has_zero = true;
      zero_re = static_cast<double>(b.re);
    } else if (even && b.index == half) {
      has_nyquist = true;
      nyquist_re = static_cast<double>(b.re);
    } else {
      regular.push_back({b.index, static_cast<double>(b.re), static_cast<double>(b.im), 0});
    }
  }

  const double n_double = static_cast<double>(n);
  for (std::uint64_t t = 0; t < n; ++t) {
    // Ascending bin order: bin 0, the regular bins, bin n/2.
    double acc = 0.0;
    if (has_zero) acc = acc + zero_re;
    for (Regular& r : regular) {
      // The angle is passed as the exact fraction turn / n of a full circle, so the phase carries
      // no rounding error that grows with t.
      const CosSin cs = cos_sin_of_turn(r.turn, n);
      const double a = r.re * cs.cos;
      const double b = r.im * cs.sin;
      const double d = a - b;
      // Re(S·e^(iθ)) = re·cos θ − im·sin θ, doubled for the mirror bin.
      acc = acc + 2.0 * d;
      r.turn += r.j;  // j < n, so one subtraction keeps it below n
      if (r.turn >= n) r.turn -= n;
    }
    // (−1)^t needs no table lookup. The imaginary part of this bin, like that of bin 0, is not
    // used.
    if (has_nyquist) acc = acc + (t % 2 == 0 ? nyquist_re : -nyquist_re);
    // Divides by n once at the end, which is the normalisation the unnormalised forward transform
    // leaves out.
    recon[static_cast<std::size_t>(t)] = round_to_int64(acc / n_double);
  }
  return recon;
}

// Any choice of bins is lossless, because x equals recon plus the residual. The approximation only
// decides how small the residual is.
Transformed m_fft_e(std::span<const std::int64_t> x, int k) {
  const std::uint64_t n = x.size();
  if (n == 0) throw InvalidValue("fft_sparse needs at least one value");
  const std::uint64_t nf = n / 2 + 1;
  // For example, n = 2^33 gives nf = 2^32 + 1, one more than a 32-bit field holds.
  if (nf > kMaxU32) throw InvalidValue("fft_sparse: " + std::to_string(n) + " values are too many for 32-bit bin counts");
  if (k < 0) throw InvalidValue("fft_sparse: bin budget must not be negative");

  const std::vector<std::pair<double, double>> spectrum = forward_dft(x);
  // A budget above nf keeps every bin. For n = 10, nf is 6, so the default budget of 12 keeps all
  // six.
  const std::uint64_t kept = std::min<std::uint64_t>(static_cast<std::uint64_t>(k), nf);
  std::vector<std::pair<double, std::uint64_t>> ranked(nf);
  // Bins are ranked by the magnitude of the double spectrum, and each entry keeps its index so it
  // survives the reordering.
  for (std::uint64_t j = 0; j < nf; ++j) ranked[j] = {std::hypot(spectrum[j].first, spectrum[j].second), j};
  // Largest magnitude first; among equals the lower bin.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
  std::vector<SpectrumBin> bins;
  for (std::uint64_t i = 0; i < kept; ++i) {
    const std::uint64_t j = ranked[i].second;
    bins.push_back({j, round_to_int64(spectrum[j].first), round_to_int64(spectrum[j].second)});
  }
  // Sorted by index, because sparse_inverse needs ascending bins and the parameter bytes store the
  // indices ascending.
  std::sort(bins.begin(), bins.end(), [](const SpectrumBin& a, const SpectrumBin& b) { return a.index < b.index; });

  // Rebuilt from the rounded integers in bins, exactly as m_fft_d will rebuild it, so the residual
  // matches what the decoder adds back.
  const Column recon = sparse_inverse(bins, n);
  Transformed out;
  out.residual.resize(x.size());
  // With k = 0 there are no bins, recon is all zeros and the residual equals x.
  for (std::size_t t = 0; t < x.size(); ++t) out.residual[t] = wrap_sub(x[t], recon[t]);

  std::vector<std::int64_t> indices, re, im;
  for (const SpectrumBin& b : bins) {
    indices.push_back(static_cast<std::int64_t>(b.index));
    re.push_back(b.re);
    im.push_back(b.im);
  }
  put_u32(out.params, nf);
  put_u32(out.params, kept);
  out.params += _varint(indices);
  out.params += _varint(re);
  out.params += _varint(im);
  return out;
}

// The third argument is unused. The length comes from r, whose size is passed to sparse_inverse as
// n.
Column m_fft_d(std::string_view params, Column r, std::uint64_t) {
  if (params.size() < 8)
    throw FixedWidthError("fft_sparse parameters need at least 8 bytes (have " + std::to_string(params.size()) + ")");
  const std::uint64_t nf = get_u32(params, 0);
  // The count is at most 2^32 − 1, so 3 * count below cannot overflow 64 bits.
  const std::uint64_t count = get_u32(params, 4);
  std::string_view rest = params.substr(8);
  // Three runs of `count` varints take at least one byte each: checked
  // before anything is sized by the count.
  if (3 * count > rest.size())
    throw IndexLookup("fft_sparse parameters end before their " + std::to_string(count) + " bins");
  auto [indices, used_i] = _unvarint(rest, count);
  rest = rest.substr(used_i);
  auto [re, used_r] = _unvarint(rest, count);
  rest = rest.substr(used_r);
  auto [im, used_m] = _unvarint(rest, count);

  // Each index is checked before the sort, so that every bin passed on lies in [0, nf).
  std::vector<SpectrumBin> bins(static_cast<std::size_t>(count));
  for (std::size_t j = 0; j < bins.size(); ++j) {
    if (indices[j] < 0) throw InvalidValue("fft_sparse bin index " + std::to_string(indices[j]) + " is negative");
    const auto index = static_cast<std::uint64_t>(indices[j]);
    if (index >= nf)
      throw IndexLookup("fft_sparse bin index " + std::to_string(index) + " is out of range for " +
                        std::to_string(nf) + " bins");
    bins[j] = {index, re[j], im[j]};
  }
  // Sorting makes the order ascending whatever order the bytes had, and brings equal indices next
  // to each other for the repeat check that follows.
  std::sort(bins.begin(), bins.end(), [](const SpectrumBin& a, const SpectrumBin& b) { return a.index < b.index; });
  for (std::size_t j = 1; j < bins.size(); ++j)
    if (bins[j].index == bins[j - 1].index)
      throw InvalidValue("fft_sparse bin index " + std::to_string(bins[j].index) + " is repeated");

  const Column recon = sparse_inverse(bins, r.size());
  for (std::size_t t = 0; t < r.size(); ++t) r[t] = wrap_add(recon[t], r[t]);
  return r;
}

}  // namespace qel::optimize
