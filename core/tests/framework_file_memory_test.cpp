// The framework file's reader where the xz decoder cannot have its memory:
// the machine's lack, told apart from a damaged file. Kept apart from the
// reader's other tests, which need no child process.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/file_io.h"
#include "core/framework_file.h"
#include "tests/support/run_program.h"

namespace qel::framework {
namespace {

// A sound file whose xz decoder cannot have its memory (preset 9: a 64 MiB
// dictionary) fails for want of memory, never as bad xz data (XZError, the
// kind callers read as a damaged file): read in a child whose address space
// may grow by far less than that.
TEST(FrameworkFileMemory, MemoryTheDecoderCannotHaveIsOutOfMemory) {
  TempFile file(".frm");
  Component meta("meta", "abc");
  meta.compress(9);
  write_qel_file(file.path(), {meta});
  const bool ran_out = testing_support::passes_in_capped_child(
      [&] {
        try {
          read_qel_file(file.path());
        } catch (const OutOfMemory& e) {
          return std::string(e.what()) == "not enough memory to decode an xz stream";
        }
        return false;
      },
      std::uint64_t{6} << 20);
  EXPECT_TRUE(ran_out) << "read, or refused as bad xz data, without the memory its decoder needs";
}

}  // namespace
}  // namespace qel::framework
