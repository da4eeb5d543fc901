// Output targets: the mode a finished output gets, what a symbolic link
// keeps, that an uncommitted output leaves nothing behind, standard output
// and error written where they stand, and outputs that are inputs refused.
#include "container/output_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "tests/support/redirected_descriptor.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::RedirectedDescriptor;
using testing_support::ScratchDir;
using testing_support::file_mode;

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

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

// Written through as a shell redirection writes: the file the link leads to
// gets the content (made when the link dangles), and every link stays.
TEST(OutputTarget, SymbolicLinkStaysALinkToTheNewContent) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> links;  // name -> what it names, made in order
    bool file_there;                                         // "sub/real" exists before
  } cases[] = {
      {"link to a file", {{"link", "sub/real"}}, true},
      {"dangling link", {{"link", "sub/real"}}, false},
      {"link to a dangling link", {{"sub/hop", "real"}, {"link", "sub/hop"}}, false},
      {"absolute link to a link to a file", {{"sub/hop", "real"}, {"link", "<dir>/sub/hop"}}, true},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    if (c.file_there) dir.write("sub/real", "old");
    for (const auto& [name, target] : c.links) {
      std::string to = target;
      if (to.rfind("<dir>", 0) == 0) to = dir.path() + to.substr(5);
      std::filesystem::create_symlink(to, dir.file(name));
    }
    check_output_path(dir.file("link"));
    OutputTarget target(dir.file("link"));
    target.write("new");
    target.commit();
    EXPECT_EQ(read_file(dir.file("sub/real")), "new") << c.what;
    for (const auto& link : c.links) EXPECT_TRUE(std::filesystem::is_symlink(dir.file(link.first))) << c.what;
  }
}

TEST(OutputTarget, ALinkIntoAMissingFolderIsRefusedBeforeAnyWork) {
  ScratchDir dir;
  std::filesystem::create_symlink(dir.file("missing/real"), dir.file("link"));
  EXPECT_THROW(check_output_path(dir.file("link")), OSError);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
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

// Standard output sent to a file, named by any path: written through standard
// output itself, at its position (after what an appended-to log holds), never
// a new file renamed over the name, and /dev/stdout stays a link.
TEST(OutputTarget, StandardOutputIsWrittenWhereItStandsNeverReplaced) {
  for (const char* named : {"the file", "/dev/stdout", "/dev/fd/1"}) {
    for (const bool append : {false, true}) {
      ScratchDir dir;
      const std::string log = dir.write("log", "held\n");
      const ino_t before = inode_of(log);
      {
        RedirectedDescriptor stdout_to_log(STDOUT_FILENO, log, O_WRONLY | (append ? O_APPEND : O_TRUNC));
        const std::string path = std::string(named) == "the file" ? log : named;
        EXPECT_FALSE(written_through_temporary(path)) << named;
        OutputTarget target(path);
        EXPECT_TRUE(target.is_direct()) << named;
        target.write("new\n");
        target.commit();
      }
      EXPECT_EQ(read_file(log), append ? "held\nnew\n" : "new\n") << named << (append ? " appended" : "");
      EXPECT_EQ(inode_of(log), before) << named;
      EXPECT_EQ(dir.entry_count(), 1u) << named;
      EXPECT_TRUE(std::filesystem::is_symlink("/dev/stdout"));
    }
  }
}

TEST(OutputTarget, StandardErrorIsWrittenWhereItStandsToo) {
  for (const char* named : {"/dev/stderr", "/dev/fd/2"}) {
    ScratchDir dir;
    const std::string log = dir.write("log", "held\n");
    {
      RedirectedDescriptor stderr_to_log(STDERR_FILENO, log, O_WRONLY | O_APPEND);
      EXPECT_FALSE(written_through_temporary(named)) << named;
      OutputTarget target(named);
      EXPECT_TRUE(target.is_direct()) << named;
      target.write("new\n");
      target.commit();
    }
    EXPECT_EQ(read_file(log), "held\nnew\n") << named;
    EXPECT_EQ(dir.entry_count(), 1u) << named;
    EXPECT_TRUE(std::filesystem::is_symlink("/dev/stderr"));
  }
}

// The same file by any name: the path itself, a symbolic or hard link to it,
// or standard output sent to it. Different files, and names not there, pass.
TEST(SameFile, AnOutputThatIsAnInputIsRefused) {
  ScratchDir dir;
  const std::string input = dir.write("in.csv", "a\n");
  const std::string other = dir.write("other.csv", "b\n");
  std::filesystem::create_symlink(input, dir.file("soft"));
  ASSERT_EQ(::link(input.c_str(), dir.file("hard").c_str()), 0);
  const struct {
    std::string output;
    bool refused;
  } cases[] = {
      {input, true},           {dir.file("soft"), true}, {dir.file("hard"), true},
      {dir.file("absent"), false}, {other, false},       {"", false},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      EXPECT_THROW(refuse_outputs_among_inputs({other, c.output}, {dir.file("absent"), input}), SameFileError)
          << c.output;
    } else {
      EXPECT_NO_THROW(refuse_outputs_among_inputs({c.output}, {dir.file("absent"), input})) << c.output;
    }
  }
  {
    RedirectedDescriptor stdout_to_input(STDOUT_FILENO, input, O_WRONLY | O_APPEND);
    EXPECT_THROW(refuse_same_file(input, "/dev/stdout"), SameFileError);
    EXPECT_NO_THROW(refuse_same_file(other, "/dev/stdout"));
  }
  EXPECT_EQ(read_file(input), "a\n");
}

TEST(OutputTarget, OnlyAnAbsentOrRegularFileIsWrittenThroughATemporaryFile) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.write("real", "x"), dir.file("link"));
  EXPECT_TRUE(written_through_temporary(dir.file("absent")));
  EXPECT_TRUE(written_through_temporary(dir.file("real")));
  EXPECT_TRUE(written_through_temporary(dir.file("link")));
  EXPECT_FALSE(written_through_temporary(fifo));
  EXPECT_FALSE(written_through_temporary("/dev/null"));
}

}  // namespace
}  // namespace qel
