// Inputs opened more than once: what is used where it stands, what is copied
// once into a private working file without a name, and that the copy goes
// with its owner, also when it could not be written in full.
#include "common/replayable_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/errors.h"
#include "common/file_io.h"
#include "tests/support/open_files.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_thread.h"

namespace qel {
namespace {

using testing_support::file_mode;
using testing_support::has_no_name;
using testing_support::open_files_in;
using testing_support::ScratchDir;

// The copies go to a folder of their own, so leftovers show.
class ReplayableInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  ScratchDir tmp;
  ScratchDir dir;
};

// In a thread that writes to a pipe or FIFO: a reader that stops early (or
// never reads) makes the write fail (EPIPE), not the test.
void block_pipe_signal() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

// `bytes` written into a pipe by a thread; the path names its read end.
class PipeInput {
 public:
  explicit PipeInput(std::string bytes) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    read_end_ = ends[0];
    writer_ = std::thread([fd = ends[1], bytes = std::move(bytes)] {
      block_pipe_signal();
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~PipeInput() {
    ::close(read_end_);
    writer_.join();
  }
  std::string path() const { return "/dev/fd/" + std::to_string(read_end_); }

 private:
  int read_end_ = -1;
  std::thread writer_;
};

TEST_F(ReplayableInputTest, WhatReadsAlikeIsUsedWhereItStands) {
  const std::string file = dir.write("t.csv", "a,b\n1,2\n");
  for (const std::string& given : {file, dir.file("missing.csv"), dir.path()}) {
    const ReplayableInput input(given);
    EXPECT_FALSE(input.copied()) << given;
    EXPECT_EQ(input.path(), given);
    EXPECT_EQ(input.name_as_given("x '" + given + "' y"), "x '" + given + "' y");
  }
  EXPECT_EQ(tmp.entry_count(), 0u);
}

TEST_F(ReplayableInputTest, APipeIsReadOnceIntoAPrivateCopyThatGoesWithIt) {
  std::string bytes(3 << 20, '\0');  // several blocks
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  PipeInput pipe(bytes);
  std::string copy;
  {
    const ReplayableInput input(pipe.path());
    ASSERT_TRUE(input.copied());
    copy = input.path();
    // In TMPDIR, where nothing names it: no ending of the run can leave it.
    const std::vector<std::string> held = open_files_in(tmp.path());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(has_no_name(held[0])) << held[0];
    EXPECT_EQ(file_mode(copy), 0600u);
    EXPECT_EQ(read_file(copy), bytes);
    EXPECT_EQ(read_file(copy), bytes);  // as often as needed
    EXPECT_EQ(input.given(), pipe.path());
    EXPECT_EQ(input.name_as_given("'" + copy + "' is not an QEL bundle; " + copy),
              "'" + pipe.path() + "' is not an QEL bundle; " + pipe.path());

    // Wrapping the copy again copies nothing.
    const ReplayableInput nested(copy);
    EXPECT_FALSE(nested.copied());
    EXPECT_EQ(nested.path(), copy);
    EXPECT_EQ(tmp.entry_count(), 0u);
  }
  EXPECT_EQ(open_files_in(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(tmp.entry_count(), 0u);
}

TEST_F(ReplayableInputTest, AFifoKeepsItsExtensionAndItsName) {
  const std::string fifo = dir.file("events.ndjson");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Joined on every way out: a copy that fails (a full TMPDIR) ends the test
  // with its reason, the writer let go if it still waits for a reader.
  testing_support::TestThread writer(
      [&] {
        block_pipe_signal();
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::string line = "{\"a\":1}\n";
        if (::write(fd, line.data(), line.size()) < 0) {
        }
        ::close(fd);
      },
      [&] { ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); });
  const ReplayableInput input(fifo);
  writer.join();
  ASSERT_TRUE(input.copied());
  // The copy has no name: what judges a file by its name (its extension)
  // judges given(), and a message about the copy names the FIFO.
  EXPECT_EQ(input.given(), fifo);
  EXPECT_EQ(input.file_name(), "events.ndjson");
  EXPECT_EQ(input.name_as_given("cannot decode '" + input.path() + "'"), "cannot decode '" + fifo + "'");
  EXPECT_EQ(read_file(input.path()), "{\"a\":1}\n");
  EXPECT_EQ(tmp.entry_count(), 0u);
}

// A copy is reached as "/proc/self/fd/N": the name of another descriptor
// that begins alike is no mention of it.
TEST(PathRenamed, NamesTheInputWhereverTheTextNamedTheCopy) {
  const std::string copy = "/proc/self/fd/5", given = "in put.csv";
  const struct {
    std::string text, want;
  } cases[] = {
      {"'/proc/self/fd/5' is not a container", "'in put.csv' is not a container"},
      {"cannot read /proc/self/fd/5: gone", "cannot read in put.csv: gone"},
      {"/proc/self/fd/5 and '/proc/self/fd/5'", "in put.csv and 'in put.csv'"},
      {"'/proc/self/fd/57' is another file", "'/proc/self/fd/57' is another file"},
      {"/proc/self/fd/57, /proc/self/fd/5.", "/proc/self/fd/57, in put.csv."},
      {"nothing of it", "nothing of it"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_path_renamed(c.text, copy, given), c.want) << c.text;
}

TEST_F(ReplayableInputTest, AnEmptyPipeGivesAnEmptyCopy) {
  PipeInput pipe("");
  const ReplayableInput input(pipe.path());
  ASSERT_TRUE(input.copied());
  EXPECT_EQ(read_file(input.path()), "");
}

TEST_F(ReplayableInputTest, AnInputThatCannotBeOpenedIsNamedAsGiven) {
  // A socket is no regular file, and opening one fails.
  const std::string socket_path = dir.file("s");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  try {
    ReplayableInput input(socket_path);
    ADD_FAILURE() << "a socket was read";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), os_error_text(ENXIO, socket_path));
  }
  ::close(fd);
  EXPECT_EQ(tmp.entry_count(), 0u);
}

// A copy that cannot be written in full is an error naming the folder and
// the input, and nothing of it stays.
TEST_F(ReplayableInputTest, ACopyCutShortIsAnErrorAndLeavesNothing) {
  PipeInput pipe(std::string(1 << 20, 'x'));
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  int code = 0;
  try {
    ReplayableInput input(pipe.path());
  } catch (const OSError& e) {
    message = e.what();
    code = e.errno_value();
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(code, EFBIG);
  EXPECT_EQ(message, os_error_text(EFBIG, tmp.path()) + " (keeping a copy of '" + pipe.path() +
                         "', which can be read only once)");
  EXPECT_EQ(tmp.entry_count(), 0u);
}

}  // namespace
}  // namespace qel
