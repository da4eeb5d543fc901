// The numeric optimizer's model transforms: linear-prediction decoding over
// 10^7 values (sequential, four products per value), FFTW's forward real
// transform for a prime length near 10^6, and the fixed-operation sparse
// inverse (O(K * n), K = 12) that encoder and decoder share.
//   optimize_transforms_bench [values] [prime_length]
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "optimize/linear_prediction.h"
#include "optimize/sparse_spectrum.h"

using namespace qel::optimize;
using qel::bench::seconds_since;

int main(int argc, char** argv) {
  // Each argument is parsed with strtoull, so a non-numeric argument reads as 0; the defaults are
  // 10^7 values and the prime length 999983.
  const std::size_t values = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const std::size_t prime = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 999'983;

  // The fixed seed makes the signal noise and the spectrum bins the same on every run, so timings
  // from separate runs compare like for like.
  std::mt19937_64 rng(1);
  Column signal(values);
  // Each value is two rounded sines with amplitudes 40000 and 9000, plus noise from rng() % 21 -
  // 10, which lies in -10..10; at i = 0 both sines are 0, so the value is the noise alone.
  for (std::size_t i = 0; i < values; ++i)
    signal[i] = std::llround(40000.0 * std::sin(0.003 * static_cast<double>(i)) + 9000.0 * std::sin(0.05 * static_cast<double>(i))) +
                static_cast<std::int64_t>(rng() % 21) - 10;

  auto t0 = std::chrono::steady_clock::now();
  Transformed lpc = m_arlpc_e(signal);
  const double encode_s = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  Column rebuilt = m_arlpc_d(lpc.params, lpc.residual, values);
  const double decode_s = seconds_since(t0);
  // The decoded column must equal the input exactly, value for value, or the benchmark stops
  // through qel::bench::fail.
  if (rebuilt != signal) qel::bench::fail("ar_lpc round trip");
  std::printf("ar_lpc  %zu values: encode (fit + predictions) %.2f s, decode %.2f s = %.1f M values/s\n", values,
              encode_s, decode_s, values / 1e6 / decode_s);

  // FFTW forward transform of a prime length, planned as the encoder plans it.
  double* in = fftw_alloc_real(prime);
  // A real-to-complex transform of length n yields n/2 + 1 complex outputs, which is 499992 for n
  // = 999983.
  fftw_complex* out = fftw_alloc_complex(prime / 2 + 1);
  t0 = std::chrono::steady_clock::now();
  // FFTW_ESTIMATE plans without trial runs and leaves the arrays alone, which is why the input can
  // be filled after planning.
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(prime), in, out, FFTW_ESTIMATE);
  const double plan_s = seconds_since(t0);
  // The index t % values wraps the signal when the prime length exceeds the number of values.
  for (std::size_t t = 0; t < prime; ++t) in[t] = static_cast<double>(signal[t % values]);
  t0 = std::chrono::steady_clock::now();
  fftw_execute(plan);
  const double forward_s = seconds_since(t0);
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
  std::printf("forward real DFT, prime n = %zu: plan %.3f s, transform %.3f s\n", prime, plan_s, forward_s);

  std::vector<SpectrumBin> bins;
  // Bin j takes index j * 7919 mod (prime / 2), so j = 0 gives 0 and j = 1 gives 7919, and two
  // random parts in 0..99999.
  for (std::uint64_t j = 0; j < 12; ++j) bins.push_back({j * 7919 % (prime / 2), static_cast<std::int64_t>(rng() % 100000), static_cast<std::int64_t>(rng() % 100000)});
  // The bins are sorted ascending by index before the clock starts, so the sort is not part of the
  // inverse's time.
  std::sort(bins.begin(), bins.end(), [](const SpectrumBin& a, const SpectrumBin& b) { return a.index < b.index; });
  t0 = std::chrono::steady_clock::now();
  Column recon = sparse_inverse(bins, prime);
  const double inverse_s = seconds_since(t0);
  // The cost per bin and value is seconds * 1e9 / (12 * n); for example 1.2 s at n = 10^6 gives
  // 100 ns.
  std::printf("sparse inverse, K = 12, n = %zu: %.2f s = %.1f ns per bin and value\n", prime, inverse_s,
              inverse_s * 1e9 / (12.0 * prime));

  t0 = std::chrono::steady_clock::now();
  // The part holds the first min(prime, values) values, and copying it falls inside the fft encode
  // time.
  Column part(signal.begin(), signal.begin() + static_cast<std::ptrdiff_t>(std::min(prime, values)));
  Transformed fft = m_fft_e(part);
  const double fft_encode_s = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  // The decode time also covers comparing the result with part.
  if (m_fft_d(fft.params, fft.residual, part.size()) != part) qel::bench::fail("fft_sparse round trip");
  std::printf("fft_sparse %zu values: encode %.2f s, decode %.2f s\n", part.size(), fft_encode_s, seconds_since(t0));
  std::printf("peak memory: %ld MiB\n", qel::bench::peak_rss_mb());
  return 0;
}
