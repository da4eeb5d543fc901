// Output targets: the mode a finished output gets, what a symbolic link
// keeps, and that an uncommitted output leaves nothing behind.
#include "container/output_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/errors.h"
#include "common/file_io.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ScratchDir;
using testing_support::file_mode;

TEST(OutputTarget, FinishedFileGetsThePlainCreateModeOrKeepsTheReplacedOne) {
  struct Case {
    const char* what;
    mode_t umask_value;
    int existing_mode;  // -1: no file there before
    unsigned expected;
  } cases[] = {
      {"new file, umask 022", 022, -1, 0644},
      {"new file, umask 077", 077, -1, 0600},
      {"replaced 0640 file", 022, 0640, 0640},
      {"replaced 0755 file, umask 077", 077, 0755, 0755},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.file("out");
    if (c.existing_mode >= 0) {
      dir.write("out", "old");
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    mode_t saved = ::umask(c.umask_value);
    {
      OutputTarget target(path);
      target.write("new");
      target.commit();
    }
    ::umask(saved);
    EXPECT_EQ(read_file(path), "new") << c.what;
    EXPECT_EQ(file_mode(path), c.expected) << c.what;
    EXPECT_EQ(dir.entry_count(), 1u) << c.what;
  }
}

TEST(OutputTarget, SymbolicLinkStaysALinkToTheNewContent) {
  ScratchDir dir;
  std::string real = dir.write("real", "old");
  std::string link = dir.file("link");
  std::filesystem::create_symlink(real, link);
  OutputTarget target(link);
  target.write("new");
  target.commit();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
}

TEST(OutputTarget, WithoutCommitNothingChanges) {
  ScratchDir dir;
  std::string existing = dir.write("kept", "old");
  {
    OutputTarget a(existing), b(dir.file("new"));
    a.write("partial");
    b.write("partial");
  }
  EXPECT_EQ(read_file(existing), "old");
  EXPECT_FALSE(path_exists(dir.file("new")));
  EXPECT_EQ(dir.entry_count(), 1u);
}

TEST(OutputTarget, ANewOnlyTargetNeverReplacesWhatHoldsTheName) {
  ScratchDir dir;
  {
    OutputTarget target(dir.file("fresh"), true);
    target.write("first");
    target.commit();
  }
  EXPECT_EQ(read_file(dir.file("fresh")), "first");

  // Something holds the name from the start: refused before anything is written.
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  for (const std::string& taken : {dir.file("fresh"), dir.file("dangling")})
    EXPECT_THROW(OutputTarget(taken, true), FileExists) << taken;

  // The name is taken while the output is written: the commit fails and the
  // file that took it stays as it is, with nothing else left behind.
  {
    OutputTarget target(dir.file("raced"), true);
    target.write("mine");
    dir.write("raced", "theirs");
    EXPECT_THROW(target.commit(), FileExists);
  }
  EXPECT_EQ(read_file(dir.file("raced")), "theirs");
  EXPECT_EQ(dir.entry_count(), 3u);
}

}  // namespace
}  // namespace qel
