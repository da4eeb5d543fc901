// A block coded where its coders cannot have the memory they need fails as
// the machine's lack (OutOfMemory, or std::bad_alloc for a buffer of ours),
// never as a refusal of the bytes (QELError, XZError): a writer, or a server
// answering for it, would blame the input.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>

#include "codecs/queryable/block_codec.h"
#include "common/errors.h"
#include "tests/support/run_program.h"

namespace qel {
namespace {

// Each backend under address-space room from far too little for a coder's
// tables to plenty: the block is coded, or it ran out of memory; and it did
// run out at some room, so the case was met.
TEST(BlockMemory, ACoderWithoutMemoryIsOutOfMemory) {
  std::string bytes;
  while (bytes.size() < (std::size_t{1} << 20)) bytes += "cell " + std::to_string(bytes.size() * 7919 % 100003) + "\n";
  for (const BlockBackend backend : {BlockBackend::Auto, BlockBackend::Zstd}) {
    SCOPED_TRACE(backend == BlockBackend::Auto ? "auto" : "zstd");
    // True when the coding ends as `wanted` says of its outcome.
    auto ends = [&](const std::function<bool(bool coded, bool ran_out)>& wanted) {
      return [&bytes, backend, wanted] {
        try {
          block_compress_bytes(bytes, backend);
        } catch (const OutOfMemory&) {
          return wanted(false, true);
        } catch (const std::bad_alloc&) {
          return wanted(false, true);
        }
        return wanted(true, false);
      };
    };
    bool ran_out_once = false;
    for (const std::uint64_t mib : {2, 3, 4, 6, 8, 12, 16, 20, 24, 32, 48, 64}) {
      SCOPED_TRACE(std::to_string(mib) + " MiB");
      EXPECT_TRUE(testing_support::passes_in_capped_child(
          ends([](bool coded, bool ran_out) { return coded || ran_out; }), mib << 20))
          << "refused as bad bytes for want of memory";
      ran_out_once |=
          testing_support::passes_in_capped_child(ends([](bool, bool ran_out) { return ran_out; }), mib << 20);
    }
    EXPECT_TRUE(ran_out_once) << "no room was too little";
    EXPECT_TRUE(testing_support::passes_in_capped_child(ends([](bool coded, bool) { return coded; }), 256 << 20))
        << "256 MiB were not enough";
  }
}

}  // namespace
}  // namespace qel
