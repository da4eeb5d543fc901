/*
 * Checks default_output_path on nine paths, including dotfiles, dotted folder names, doubled
 * extensions and a trailing dot.
 */
#include <gtest/gtest.h>

#include "mcp_server/qel_tools.h"

namespace qel::mcp {
namespace {

TEST(DefaultOutputPath, DropsTheExtensionOfTheLastComponentOnly) {
  // A last component made only of dots before its final dot, such as "..x", keeps its whole name.
  const std::pair<const char*, const char*> cases[] = {
      {"data/x.csv", "data/x.qel"},     {"data/x", "data/x.qel"},       {"x.tar.gz", "x.tar.qel"},
      {".profile", ".profile.qel"},     {"/a.b/c", "/a.b/c.qel"},       {"/a.b/.c", "/a.b/.c.qel"},
      {"..x", "..x.qel"},               {"dir/..x.y", "dir/..x.qel"},   {"a.", "a.qel"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(default_output_path(input), expected) << input;
}

}  // namespace
}  // namespace qel::mcp
