// The deferred output behind printed query rows: whatever share of its
// bytes went to its working file, it gives back exactly what was appended,
// whole or cut at any length, and that file never has a name.
#include "cli/deferred_output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/open_files.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scratch_dir.h"

namespace qel::cli {
namespace {

using testing_support::ScopedEnvironment;
using testing_support::ScratchDir;

TEST(DeferredOutput, GivesBackWhatWasAppendedWhereverItIsKept) {
  ScratchDir tmp;
  const ScopedEnvironment env({{"TMPDIR", tmp.path()}});
  // Pieces of growing sizes, each of its own letter.
  std::vector<std::string> pieces;
  for (std::size_t n : {0, 1, 3, 7, 2, 64, 5, 1000, 1})
    pieces.push_back(std::string(n, static_cast<char>('a' + n % 26)));
  std::string all;
  for (const std::string& p : pieces) all += p;
  // Kept in memory whole, spilled at once, after a few bytes, near the end.
  for (std::size_t in_memory : {std::size_t{1} << 20, std::size_t{0}, std::size_t{4}, std::size_t{80}}) {
    {
      DeferredOutput output(in_memory);
      for (const std::string& p : pieces) output.append(p);
      ASSERT_EQ(output.size(), all.size()) << in_memory;
      for (std::size_t length : {all.size(), std::size_t{0}, std::size_t{1}, std::size_t{70}, all.size() - 1}) {
        std::ostringstream out;
        output.write_to(out, length);
        EXPECT_EQ(out.str(), all.substr(0, length)) << in_memory << " cut at " << length;
      }
      std::ostringstream whole;
      output.write_to(whole);
      EXPECT_EQ(whole.str(), all) << in_memory;
      for (std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{75}, all.size() - 8})
        EXPECT_EQ(output.read(at, 8), all.substr(at, 8)) << in_memory << " at " << at;
      // Past the memory it keeps, a file in TMPDIR that nothing names.
      const std::vector<std::string> held = testing_support::open_files_in(tmp.path());
      EXPECT_EQ(held.size(), in_memory < all.size() ? 1u : 0u) << in_memory;
      for (const std::string& file : held) EXPECT_TRUE(testing_support::has_no_name(file)) << file;
      EXPECT_EQ(tmp.entry_count(), 0u) << in_memory;
    }
    EXPECT_EQ(testing_support::open_files_in(tmp.path()), std::vector<std::string>{}) << in_memory;
    EXPECT_EQ(tmp.entry_count(), 0u) << in_memory;
  }
}

}  // namespace
}  // namespace qel::cli
