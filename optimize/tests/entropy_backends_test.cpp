#include "optimize/entropy_backends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "optimize/optimizer_errors.h"
#include "tests/support/library_hiding.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::optimize {
namespace {

using testing_support::noise;

std::string few_megabytes() {
  std::string s;
  for (int i = 0; s.size() < 3'000'000; ++i) s += std::to_string(i % 9973) + (i % 5 ? "," : "\n");
  return s + noise(200'000, 3);
}

TEST(EntropyBackends, EveryBackendDecodesItsOwnOutput) {
  const std::vector<std::string> inputs = {"", "A", few_megabytes()};
  for (int id = 0; id < BACKEND_COUNT; ++id) {
    for (const auto& input : inputs) {
      const std::string coded = CODECS(id).compress(input);
      EXPECT_FALSE(coded.empty());
      EXPECT_EQ(CODECS(id).decompress(coded), input) << CODECS(id).name << " " << input.size();
      std::string pieces;
      CODECS(id).decompress_into(coded, [&](std::string_view p) { pieces.append(p); });
      EXPECT_EQ(pieces, input);
    }
  }
}

TEST(EntropyBackends, NamesIdsAndTryOrderAreFixed) {
  const std::vector<std::string> names = {"xz", "zstd", "bz2", "zlib", "brotli"};
  for (int id = 0; id < BACKEND_COUNT; ++id) EXPECT_EQ(CODECS(id).name, names[id]);
  EXPECT_THROW(CODECS(5), KeyLookup);
  EXPECT_THROW(CODECS(255), KeyLookup);
  // This process has both optional facilities.
  const std::span<const int> order = available_backends();
  EXPECT_EQ(std::vector<int>(order.begin(), order.end()), (std::vector<int>{0, 2, 3, 1, 4}));
}

TEST(EntropyBackends, SettingsAreTheStrongestOnes) {
  const std::string input = few_megabytes();
  // xz is raw LZMA2: no .xz stream magic; zlib level 9 announces itself in
  // its header byte; bz2 block size 9 in its magic; zstd a bare frame.
  EXPECT_NE(_xz_c(input).substr(0, 6), std::string("\xFD" "7zXZ\0", 6));
  EXPECT_EQ(_zl_c(input).substr(0, 2), "\x78\xDA");
  EXPECT_EQ(_bz_c(input).substr(0, 4), "BZh9");
  EXPECT_EQ(_zs_c(input).substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));
}

// Cut, extended or foreign payloads fail with the library's own kind. (Not
// every flipped bit is detectable: zstd frames, brotli and raw LZMA2 carry no
// checksum of their own; the container's trailer covers that.)
TEST(EntropyBackends, DamagedPayloadsRaiseTheLibrarysError) {
  const std::string input = few_megabytes().substr(0, 100'000);
  for (int id = 0; id < BACKEND_COUNT; ++id) {
    const std::string coded = CODECS(id).compress(input);
    const std::string cut = coded.substr(0, coded.size() / 2);
    const std::string trailing = coded + "x";
    const std::string garbage = noise(500, 9);
    for (const std::string* bad : {&cut, &trailing, &garbage}) {
      try {
        std::string out = CODECS(id).decompress(*bad);
        ADD_FAILURE() << CODECS(id).name << " accepted a damaged payload";
      } catch (const Error& e) {
        const std::string kind = e.kind();
        switch (id) {
          case 0: EXPECT_EQ(kind, "LZMAError"); break;
          case 1: EXPECT_EQ(kind, "ZstdError"); break;
          case 2: EXPECT_TRUE(kind == "OSError" || kind == "ValueError") << kind; break;
          case 3: EXPECT_EQ(kind, "zlib.error"); break;
          case 4: EXPECT_EQ(kind, "brotli.error"); break;
        }
      }
    }
  }
}

// The facilities are settled once per process, so their absence is checked
// in fresh processes run as on a machine without their libraries.
TEST(EntropyBackends, AbsentFacilitiesFallBackToXz) {
  const std::string probe = std::string(QEL_TEST_BINARY_DIR) + "/tests/optimize_backends_probe";
  struct Case {
    std::vector<std::string> without;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "avail=0,2,3,1,4 zstd_as_xz=0 brotli_as_xz=0 round_trip=1\n"},
      {{"libzstd.so.1"}, "avail=0,2,3,4 zstd_as_xz=1 brotli_as_xz=0 round_trip=1\n"},
      {{"libbrotlienc.so.1"}, "avail=0,2,3,1 zstd_as_xz=0 brotli_as_xz=1 round_trip=1\n"},
      {{"libbrotlidec.so.1"}, "avail=0,2,3,1 zstd_as_xz=0 brotli_as_xz=1 round_trip=1\n"},
      {{"libzstd.so.1", "libbrotlienc.so.1", "libbrotlidec.so.1"},
       "avail=0,2,3 zstd_as_xz=1 brotli_as_xz=1 round_trip=1\n"},
  };
  for (const auto& c : cases) {
    auto r = testing_support::run_hiding(c.without, {probe}).result;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expected) << ::testing::PrintToString(c.without);
  }
}

}  // namespace
}  // namespace qel::optimize
