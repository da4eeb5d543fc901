// The file helpers of the tests' scratch folders: a file or a copy that
// cannot be written in full says so with its errno, never as an input/output
// error or a bare "cannot write".
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/file_io.h"

namespace qel::testing_support {
namespace {

TEST(CopyFileChecked, CopiesTheBytesWithTheModeAsked) {
  ScratchDir dir;
  const std::string from = dir.write("from", noise(300000));
  copy_file_checked(from, dir.file("to"), 0750);
  EXPECT_EQ(read_file(dir.file("to")), read_file(from));
  EXPECT_EQ(file_mode(dir.file("to")), 0750u);
  copy_file_checked(dir.write("shorter", "x"), dir.file("to"));  // replaced, not overlaid
  EXPECT_EQ(read_file(dir.file("to")), "x");
}

// /dev/full stands for a file system that fills: every write fails ENOSPC.
TEST(CopyFileChecked, ACopyThatCannotBeWrittenSaysWhy) {
  ScratchDir dir;
  const std::string from = dir.write("from", noise(300000));
  try {
    copy_file_checked(from, "/dev/full");
    ADD_FAILURE() << "the copy to /dev/full went through";
  } catch (const OSError& e) {
    EXPECT_EQ(e.errno_value(), ENOSPC);
    EXPECT_EQ(std::string(e.what()), os_error_text(ENOSPC, "/dev/full"));
  }
  EXPECT_THROW(copy_file_checked(dir.file("missing"), dir.file("to")), OSError);
  EXPECT_THROW(copy_file_checked(from, dir.file("no-such-folder/to")), OSError);
}

// A fixture that cannot be written fails its set-up with the reason: a
// full file system (a name that leads to /dev/full), a missing folder.
TEST(ScratchDirWrite, AFileThatCannotBeWrittenSaysWhy) {
  ScratchDir dir;
  std::filesystem::create_symlink("/dev/full", dir.file("on a full disk"));
  const struct {
    std::string name;
    int error;
  } cases[] = {{"on a full disk", ENOSPC}, {"no such folder/f", ENOENT}};
  for (const auto& c : cases) {
    try {
      dir.write(c.name, noise(300000));
      ADD_FAILURE() << c.name << ": written";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot write the test file: " + os_error_text(c.error, dir.file(c.name)));
    }
  }
}

}  // namespace
}  // namespace qel::testing_support
