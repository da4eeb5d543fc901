// Containers written once with methods 3 and 4 and committed: the inverse
// transforms are part of the stored format, so every build on every machine
// must decode these exact bytes and pass their SHA-256 trailer.
//
// To write them again (only when the format deliberately changes), run this
// test with QEL_REGENERATE_GOLDEN=1 in the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "optimize/column_container.h"
#include "optimize/entropy_backends.h"
#include "optimize/fixed_trig.h"
#include "optimize/method_table.h"
#include "optimize/residual_packing.h"

namespace qel::optimize {
namespace {

std::string data_dir() { return std::string(QEL_TEST_SOURCE_DIR) + "/optimize/tests/data/"; }

// Integer-only pseudo-random numbers, the same everywhere.
struct Lcg {
  std::uint64_t state;
  std::int64_t next(std::int64_t span) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::int64_t>((state >> 33) % static_cast<std::uint64_t>(span));
  }
};

// A periodic signal built from the fixed-operation cosine, the same bits
// everywhere.
Column periodic(std::size_t n, std::int64_t offset, double a, std::uint64_t fa, double b, std::uint64_t fb, unsigned seed) {
  Lcg lcg{seed};
  Column x(n);
  for (std::size_t t = 0; t < n; ++t) {
    const double wave = a * cos_sin_of_turn(fa * t % n, n).cos + b * cos_sin_of_turn(fb * t % n, n).sin;
    x[t] = offset + static_cast<std::int64_t>(wave) + lcg.next(9) - 4;
  }
  return x;
}

struct Golden {
  std::string file;
  int method;
  int codec;
  std::int64_t step;
  Column column;  // the quantised column when step != 0
};

std::vector<Golden> goldens() {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  Column timestamps;  // nanosecond clock with jitter: beyond 2^53
  Lcg lcg{17};
  std::int64_t clock = 1'733'000'000'000'000'000;
  for (int i = 0; i < 2000; ++i) timestamps.push_back(clock += 1'000'000'000 + lcg.next(20001) - 10000);
  Column near_max;  // n * |x| far beyond 2^63: the stored parts saturate
  for (int i = 0; i < 64; ++i) near_max.push_back(kMax - lcg.next(1 << 20));
  return {
      {"lpc_signal.qelo", 3, 0, 0, periodic(3000, 0, 20000.0, 60, 5000.0, 411, 1)},
      {"lpc_timestamps.qelo", 3, 3, 0, timestamps},
      {"lpc_bounded.qelo", 3, 2, 7, periodic(500, -100000, 900.0, 5, 0.0, 1, 2)},
      {"fft_periodic_prime.qelo", 4, 0, 0, periodic(997, 12345, 1e6, 3, 3e5, 40, 3)},
      {"fft_even_beyond_2p53.qelo", 4, 4, 0, periodic(4096, std::int64_t{1} << 60, 1e9, 7, 1e8, 300, 4)},
      {"fft_saturated.qelo", 4, 1, 0, near_max},
  };
}

void regenerate() {
  for (const Golden& g : goldens()) {
    Transformed t = METHODS()[g.method].encode(g.column);
    Column rebuilt = g.column;
    for (auto& v : rebuilt) v = wrap_mul(v, g.step == 0 ? 1 : g.step);
    const std::string blob = _pack(g.step ? MODE_BOUNDED : MODE_LOSSLESS, g.method, g.codec, t.params,
                                   CODECS(g.codec).compress(_varint(t.residual)), g.column.size(), g.step, rebuilt);
    std::ofstream(data_dir() + g.file, std::ios::binary) << blob;
  }
}

TEST(GoldenFiles, CommittedContainersDecodeAndVerify) {
  if (std::getenv("QEL_REGENERATE_GOLDEN")) regenerate();
  for (const Golden& g : goldens()) {
    const std::string blob = read_file(data_dir() + g.file);
    DecodedColumn d = decompress_column(blob);  // checks the SHA-256 trailer
    EXPECT_EQ(d.metadata.method, METHODS()[g.method].name) << g.file;
    EXPECT_EQ(d.values.size(), g.column.size()) << g.file;
    EXPECT_EQ(blob[6], static_cast<char>(g.method));
    // This build's encoder makes a container that decodes as well.
    Transformed t = METHODS()[g.method].encode(g.column);
    EXPECT_EQ(METHODS()[g.method].decode(t.params, t.residual, g.column.size()), g.column) << g.file;
  }
}

}  // namespace
}  // namespace qel::optimize
