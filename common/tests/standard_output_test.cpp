// Which path names standard output or error, the guard that keeps the
// messages off them, and descriptors closed at start: run in-process with the
// test's own standard output sent to a file, or in a child.
#include "common/standard_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "common/errors.h"
#include "common/file_io.h"
#include "tests/support/redirected_descriptor.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::RedirectedDescriptor;
using testing_support::ScratchDir;

TEST(StandardOutput, APathNamesItWhenItIsTheSameFile) {
  ScratchDir dir;
  const std::string out = dir.write("out", "");
  const std::string other = dir.write("other", "");
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(out.c_str(), link.c_str()), 0);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RedirectedDescriptor stdout_to_file(STDOUT_FILENO, out, O_WRONLY | O_TRUNC);
  const struct {
    std::string path;
    bool names_it;
  } cases[] = {
      {out, true},           {"/dev/stdout", true}, {"/dev/fd/1", true}, {"/proc/self/fd/1", true},
      {link, true},          {other, false},        {fifo, false},       {dir.file("absent"), false},
      {dir.path(), false},   {"", false},           {"/dev/stderr", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_standard_output(c.path), c.names_it) << c.path;
}

TEST(StandardOutput, NothingNamesAClosedStandardOutput) {
  ScratchDir dir;
  const std::string out = dir.write("out", "");
  RedirectedDescriptor stdout_to_file(STDOUT_FILENO, out, O_WRONLY | O_TRUNC);
  ::close(STDOUT_FILENO);
  EXPECT_FALSE(names_standard_output(out));
  EXPECT_FALSE(names_standard_output("/dev/stdout"));
}

// What a program started with descriptors 0-2 closed finds once they are
// held, checked in a child (the test's own descriptors stay as they are):
// each failed check sets one bit of the child's exit status.
TEST(StandardOutput, ClosedDescriptorsAreHeldAndNamedAsClosed) {
  ScratchDir dir;
  const std::string file = dir.write("file", "data");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int fd : {0, 1, 2}) ::close(fd);
    hold_standard_descriptors();
    hold_standard_descriptors();  // a second call changes nothing
    int failed = 0;
    const int opened = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (opened <= 2) failed |= 1;
    for (int fd : {0, 1, 2})
      if (!standard_descriptor_was_closed(fd)) failed |= 2;
    char byte = 0;
    if (::write(STDOUT_FILENO, "x", 1) >= 0 || ::write(STDERR_FILENO, "x", 1) >= 0) failed |= 4;
    if (::read(STDIN_FILENO, &byte, 1) >= 0 || ::open("/dev/stdin", O_RDONLY | O_CLOEXEC) >= 0) failed |= 8;
    if (standard_stream_named("/dev/stdout") != STDOUT_FILENO || standard_stream_named("/dev/fd/2") != STDERR_FILENO ||
        standard_stream_named(file) || standard_stream_named("/dev/null"))
      failed |= 16;
    for (const char* path : {"/dev/stdout", "/proc/self/fd/2"}) {
      try {
        refuse_closed_standard_stream(path);
        failed |= 32;
      } catch (const OSError&) {
      }
    }
    refuse_closed_standard_stream(file);
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(standard_descriptor_was_closed(STDOUT_FILENO));
  EXPECT_NO_THROW(refuse_closed_standard_stream("/dev/stdout"));
}

TEST(StandardOutput, MessagesGoToStandardErrorWhileAnOutputIsStandardOutput) {
  ScratchDir dir;
  const std::string out = dir.file("out"), err = dir.file("err");
  {
    RedirectedDescriptor stdout_to_file(STDOUT_FILENO, out, O_WRONLY | O_TRUNC);
    RedirectedDescriptor stderr_to_file(STDERR_FILENO, err, O_WRONLY | O_TRUNC);
    std::cout << "before\n";
    {
      const MessagesOffOutputs guard({dir.file("elsewhere"), "/dev/stdout"});
      EXPECT_TRUE(guard.active());
      std::cout << "moved\n";
      std::cerr << "error line\n";
    }
    std::cout << "after\n";
    {
      const MessagesOffOutputs guard({dir.file("elsewhere"), ""});
      EXPECT_FALSE(guard.active());
      std::cout << "kept\n";
    }
  }
  EXPECT_EQ(read_file(out), "before\nafter\nkept\n");
  EXPECT_EQ(read_file(err), "moved\nerror line\n");
}

TEST(StandardOutput, ErrorsGoToStandardOutputWhileAnOutputIsStandardError) {
  ScratchDir dir;
  const std::string out = dir.file("out"), err = dir.file("err");
  {
    RedirectedDescriptor stdout_to_file(STDOUT_FILENO, out, O_WRONLY | O_TRUNC);
    RedirectedDescriptor stderr_to_file(STDERR_FILENO, err, O_WRONLY | O_TRUNC);
    {
      const MessagesOffOutputs guard({"/dev/stderr"});
      EXPECT_TRUE(guard.active());
      std::cout << "message\n";
      std::cerr << "error line\n";
    }
    std::cerr << "after\n";
    {
      // Both taken by outputs: nowhere else to print, so nothing moves.
      const MessagesOffOutputs guard({"/dev/stderr", "/dev/stdout"});
      EXPECT_FALSE(guard.active());
    }
  }
  EXPECT_EQ(read_file(out), "message\nerror line\n");
  EXPECT_EQ(read_file(err), "after\n");
}

}  // namespace
}  // namespace qel
