// Which path names standard output, and the guard that keeps the messages off
// it: run in-process with the test's own standard output sent to a file.
#include "common/standard_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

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

TEST(StandardOutput, MessagesGoToStandardErrorWhileAnOutputIsStandardOutput) {
  ScratchDir dir;
  const std::string out = dir.file("out"), err = dir.file("err");
  {
    RedirectedDescriptor stdout_to_file(STDOUT_FILENO, out, O_WRONLY | O_TRUNC);
    RedirectedDescriptor stderr_to_file(STDERR_FILENO, err, O_WRONLY | O_TRUNC);
    std::cout << "before\n";
    {
      const MessagesToStandardError guard({dir.file("elsewhere"), "/dev/stdout"});
      EXPECT_TRUE(guard.active());
      std::cout << "moved\n";
      std::cerr << "error line\n";
    }
    std::cout << "after\n";
    {
      const MessagesToStandardError guard({dir.file("elsewhere"), ""});
      EXPECT_FALSE(guard.active());
      std::cout << "kept\n";
    }
  }
  EXPECT_EQ(read_file(out), "before\nafter\nkept\n");
  EXPECT_EQ(read_file(err), "moved\nerror line\n");
}

}  // namespace
}  // namespace qel
