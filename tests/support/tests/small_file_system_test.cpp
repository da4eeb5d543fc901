// The small file systems of small_file_system.h: full for the child that
// has it, and nothing of it where the test runs, however the child ends;
// and what a test program mounts (mount_namespace.h) is never seen where it
// was started, and goes with it when it is killed.
#include "tests/support/small_file_system.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/line_reporting_child.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/watched_child.h"

namespace qel::testing_support {
namespace {

// Whether `folder` is a mount point of the namespace of process `pid`
// ("self" for this one; the kernel writes a space, tab, line feed or
// backslash of a path in octal).
bool mounted_in(const std::string& pid, const std::string& folder) {
  std::string written;
  for (char c : folder) {
    if (c == ' ') written += "\\040";
    else if (c == '\t') written += "\\011";
    else if (c == '\n') written += "\\012";
    else if (c == '\\') written += "\\134";
    else written += c;
  }
  std::ifstream mounts("/proc/" + pid + "/mountinfo");
  std::string line;
  while (std::getline(mounts, line))
    if (line.find(" " + written + " ") != std::string::npos) return true;
  return false;
}

bool mounted_here(const std::string& folder) { return mounted_in("self", folder); }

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

const std::string kMountsProbe = std::string(QEL_TEST_BINARY_DIR) + "/tests/mounts_probe";

// The loop devices attached to `image` (from /sys/block/loop*/loop).
std::vector<std::string> loop_devices_of(const std::string& image) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& device : std::filesystem::directory_iterator("/sys/block", ec)) {
    std::ifstream backing(device.path() / "loop" / "backing_file");
    std::string file;
    if (std::getline(backing, file) && file == image) found.push_back(device.path().filename().string());
  }
  return found;
}

// A test program killed outright (SIGKILL, as CTest's time limit or a killed
// ctest ends one) while it holds a tmpfs and an ext4 image on a loop device:
// neither is ever seen in the namespace the test program was started in,
// and the loop device is detached once the program is gone. Before, both
// stayed mounted where the tests ran, the loop device attached, for good.
TEST(MountNamespace, WhatAKilledTestProgramMountedGoesWithIt) {
  const ScratchDir dir;  // the probe's TMPDIR: its scratch folders, mount points and image
  LineReportingChild probe({kMountsProbe, "--gtest_filter=MountsProbe.*"}, {{{"TMPDIR", dir.path()}}, true});
  // GoogleTest's lines come first.
  std::string tmpfs = probe.first_line();
  while (!tmpfs.empty() && tmpfs.rfind("tmpfs ", 0) != 0 && tmpfs.rfind("no tmpfs: ", 0) != 0)
    tmpfs = probe.next_line();
  const std::string loop = probe.next_line();
  ASSERT_FALSE(loop.empty()) << "the probe said nothing of its mounts: " << probe.account();
  if (tmpfs.rfind("no tmpfs: ", 0) == 0) GTEST_SKIP() << tmpfs.substr(3);
  const std::string tmpfs_folder = std::filesystem::canonical(tmpfs.substr(6)).string();  // as mountinfo has it
  const std::string started_in = std::to_string(::getppid());
  EXPECT_TRUE(mounted_in(std::to_string(probe.pid()), tmpfs_folder)) << "the probe's own view";
  EXPECT_FALSE(mounted_here(tmpfs_folder));
  EXPECT_FALSE(mounted_in(started_in, tmpfs_folder)) << "seen where this test program was started";
  const std::string image = loop.rfind("loop ", 0) == 0 ? loop.substr(5) : "";
  if (!image.empty()) EXPECT_FALSE(loop_devices_of(image).empty()) << "no loop device holds " << image;

  EXPECT_EQ(probe.signal_and_wait(SIGKILL), 128 + SIGKILL);
  EXPECT_FALSE(mounted_here(tmpfs_folder));
  EXPECT_FALSE(mounted_in(started_in, tmpfs_folder)) << "left where this test program was started";
  if (image.empty()) {
    std::cout << "no loop device tried: " << loop.substr(3) << std::endl;
    return;
  }
  // The namespace's end releases the image a moment after the program goes.
  try {
    wait_until([&] { return loop_devices_of(image).empty(); }, [] { return std::optional<std::string>(); },
               "the loop device of the killed program's image is detached");
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << e.what() << ": the loop devices " << ::testing::PrintToString(loop_devices_of(image))
                  << " still hold " << image;
  }
}

}  // namespace
}  // namespace qel::testing_support
