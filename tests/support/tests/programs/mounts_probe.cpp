// A test program for small_file_system_test, built with the main every test
// program has: its one case mounts a small tmpfs (MountedTmpfs) and, where
// the tools and a loop device are at hand, an ext4 image with `mount -o
// loop`, says on its standard output what it mounted where, and waits to be
// killed, as CTest's time limit or a killed ctest ends a test program.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <string>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_file_system.h"

namespace qel::testing_support {
namespace {

// The first of `paths` that can be run, or "".
std::string first_existing(std::initializer_list<const char*> paths) {
  for (const char* path : paths)
    if (::access(path, X_OK) == 0) return path;
  return "";
}

// The line that says how the ext4 image was mounted: "loop IMAGE" once it
// is, else "no loop: " and why not.
std::string mount_loop_image(const ScratchDir& dir) {
  const std::string mkfs = first_existing({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
  const std::string mount = first_existing({"/usr/bin/mount", "/bin/mount"});
  if (mkfs.empty() || mount.empty()) return "no loop: no mkfs.ext4 or mount";
  const std::string image = dir.write("image", "");
  std::filesystem::resize_file(image, 16 << 20);
  const std::string at = dir.file("mounted");
  std::filesystem::create_directory(at);
  const ProgramResult made = run_program({mkfs, "-q", "-F", image});
  if (made.status != 0) return "no loop: mkfs.ext4 failed: " + made.err;
  const ProgramResult mounted = run_program({mount, "-o", "loop", image, at});
  if (mounted.status != 0) return "no loop: mount -o loop failed: " + mounted.err;
  return "loop " + std::filesystem::canonical(image).string();
}

TEST(MountsProbe, MountsAndWaitsToBeKilled) {
  const MountedTmpfs tmpfs(64 << 10);
  std::cout << (tmpfs.mounted() ? "tmpfs " + tmpfs.path() : "no tmpfs: " + tmpfs.why_not()) << std::endl;
  const ScratchDir dir;
  std::string loop = mount_loop_image(dir);
  std::replace(loop.begin(), loop.end(), '\n', ' ');
  std::cout << loop << std::endl;
  for (;;) ::pause();
}

}  // namespace
}  // namespace qel::testing_support
