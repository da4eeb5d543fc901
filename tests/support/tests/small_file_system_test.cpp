// The small file system of small_file_system.h: full for the child that
// has it, and nothing of it where the test runs, however the child ends.
#include "tests/support/small_file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {
namespace {

// Whether `folder` is a mount point of this process's namespace (the
// kernel writes a space, tab, line feed or backslash of a path in octal).
bool mounted_here(const std::string& folder) {
  std::string written;
  for (char c : folder) {
    if (c == ' ') written += "\\040";
    else if (c == '\t') written += "\\011";
    else if (c == '\n') written += "\\012";
    else if (c == '\\') written += "\\134";
    else written += c;
  }
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line))
    if (line.find(" " + written + " ") != std::string::npos) return true;
  return false;
}

TEST(SmallFileSystem, FillsForTheChildAloneAndLeavesNothingMounted) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("small"));
  const SmallFileSystem small(dir.file("small"), 16 * 1024);
  // 64 KiB into a file system of 16 KiB: refused as a full disk refuses.
  const ProgramResult full = run_captured(
      {"/bin/dd", "if=/dev/zero", "of=" + dir.file("small/f"), "bs=1024", "count=64"}, [&] { small.mount_in_child(); },
      [] {});
  if (full.status == kNoSmallFileSystem) GTEST_SKIP() << "no small file system can be mounted here";
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  // The child's file went with its namespace; the folder here is as it was
  // (the reading of the mount table is shown on /proc, mounted everywhere).
  ASSERT_TRUE(mounted_here("/proc"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("small")));
  EXPECT_FALSE(mounted_here(dir.file("small")));
  // A child ended by a signal leaves nothing mounted either.
  const ProgramResult killed = run_captured(
      {"/bin/sleep", "60"},
      [&] {
        small.mount_in_child();
        ::alarm(1);
      },
      [] {});
  EXPECT_EQ(killed.status, 128 + SIGALRM);
  EXPECT_FALSE(mounted_here(dir.file("small")));
}

}  // namespace
}  // namespace qel::testing_support
