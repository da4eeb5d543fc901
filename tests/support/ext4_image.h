// Test support: a real ext4 file system in an image file, mounted on a loop
// device while the object lives, for tests of what file systems stamp:
// whole seconds (128-byte inodes, as older ext4 and some appliances keep
// them) or nanoseconds, and times the test writes into an inode itself (a
// change time ahead of the clock, as a clock stepped back leaves it), which
// no system call can set; or a disk that fails, its device cut short below
// a file's blocks so that reading them is an I/O error. Mounting takes root
// and the tools at hand: where
// it cannot be done, why_not() says why and the test skips itself. The
// mount lies in the test program's own mount namespace (mount_namespace.h),
// so it goes with the program however it ends.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {

class Ext4Image {
 public:
  enum class Times { whole_seconds, nanoseconds };

  explicit Ext4Image(Times times) {
    const std::string mkfs = first_existing({"/sbin/mkfs.ext4", "/usr/sbin/mkfs.ext4"});
    mount_ = first_existing({"/bin/mount", "/usr/bin/mount"});
    umount_ = first_existing({"/bin/umount", "/usr/bin/umount"});
    debugfs_ = first_existing({"/sbin/debugfs", "/usr/sbin/debugfs"});
    losetup_ = first_existing({"/sbin/losetup", "/usr/sbin/losetup"});
    if (::geteuid() != 0) {
      why_not_ = "mounting a file system needs root";
      return;
    }
    if (mkfs.empty() || mount_.empty() || umount_.empty()) {
      why_not_ = "no mkfs.ext4, mount or umount";
      return;
    }
    image_ = scratch_.write("ext4.img", "");
    std::filesystem::resize_file(image_, 64 << 20);
    path_ = scratch_.file("mounted");
    std::filesystem::create_directory(path_);
    const ProgramResult made =
        run_program({mkfs, "-q", "-F", "-I", times == Times::whole_seconds ? "128" : "256", image_});
    if (made.status != 0) {
      why_not_ = "mkfs.ext4 failed: " + made.err;
      return;
    }
    mount();
  }
  Ext4Image(const Ext4Image&) = delete;
  Ext4Image& operator=(const Ext4Image&) = delete;
  ~Ext4Image() { unmount(); }

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // A new folder on it, 0700.
  std::string folder(const std::string& name) const {
    const std::string made = path_ + "/" + name;
    std::filesystem::create_directory(made);
    std::filesystem::permissions(made, std::filesystem::perms::owner_all);
    return made;
  }

  // Writes `seconds` since the epoch as the change time of the file at
  // `relative` (a path inside the file system) into its inode, with the file
  // system unmounted meanwhile: nothing may hold a file of it open. False,
  // with why_not() saying why, when that cannot be done.
  bool set_change_time(const std::string& relative, std::int64_t seconds) {
    if (debugfs_.empty()) {
      why_not_ = "no debugfs";
      return false;
    }
    unmount();
    const ProgramResult set = run_program(
        {debugfs_, "-w", "-R", "set_inode_field /" + relative + " ctime @" + std::to_string(seconds), image_});
    if (set.status != 0 || set.err.find("set_inode_field:") != std::string::npos) {
      why_not_ = "debugfs failed: " + set.err;
      mount();
      return false;
    }
    return mount();
  }

  // Mounted again read-only, so that nothing writes to the device after
  // (a journal's replay, a file's times); false, with why_not() saying
  // why, when it cannot be.
  bool remount_read_only() {
    unmount();
    return mount("ro,loop");
  }

  // Whether cut_short() can be tried here (losetup is at hand).
  bool can_cut_short() const { return !losetup_.empty(); }
  // The loop device made to end at `bytes` into the image (its image file
  // cut there, and the device told its new size): a read of a block past
  // it fails with EIO, as on a failing disk. False, with why_not() saying
  // why, when it cannot be done.
  bool cut_short(std::uint64_t bytes) {
    const std::string device = loop_device();
    if (device.empty()) {
      why_not_ = "no loop device holds " + image_;
      return false;
    }
    std::filesystem::resize_file(image_, bytes);
    const ProgramResult cut = run_program({losetup_, "-c", device});
    if (cut.status != 0) {
      why_not_ = "losetup -c failed: " + cut.err;
      return false;
    }
    return true;
  }

 private:
  static std::string first_existing(std::initializer_list<const char*> paths) {
    for (const char* path : paths)
      if (::access(path, X_OK) == 0) return path;
    return "";
  }
  // The loop device whose backing file is the image, or "".
  std::string loop_device() const {
    const std::string image = std::filesystem::canonical(image_).string();
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/sys/block", ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream backing(it->path() / "loop" / "backing_file");
      std::string file;
      if (std::getline(backing, file) && file == image) return "/dev/" + it->path().filename().string();
    }
    return "";
  }
  bool mount(const char* options = "loop") {
    const ProgramResult mounted = run_program({mount_, "-o", options, image_, path_});
    if (mounted.status != 0) {
      why_not_ = "cannot mount a loop device here: " + mounted.err;
      return false;
    }
    mounted_ = true;
    return true;
  }
  void unmount() {
    if (!mounted_) return;
    if (run_program({umount_, path_}).status != 0) run_program({umount_, "-l", path_});
    mounted_ = false;
  }

  ScratchDir scratch_;  // outlives the mount
  std::string mount_;
  std::string umount_;
  std::string debugfs_;
  std::string losetup_;
  std::string image_;
  std::string path_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace qel::testing_support
