// Checked file I/O: a full device is an error, outputs appear only on commit
// with the permissions a plain create gives, and temporary files go away on
// every path out, including SIGINT and SIGTERM.
#include "common/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "common/errors.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ScratchDir;
using testing_support::file_mode;

// /dev/full opens for writing, but its writes fail with ENOSPC. The error is accepted from either
// write or close, whichever reports it, and the message must name the path as given.
TEST(FileWriter, FullDeviceIsAnError) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "/dev/full cannot be opened: " << std::strerror(errno);
  FileWriter out(fd, "/dev/full");
  try {
    out.write(std::string(1 << 16, 'x'));
    out.close();
    // Reached only if neither the write nor the close threw.
    ADD_FAILURE() << "a write to a full device succeeded";
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), "[Errno 28] No space left on device: '/dev/full'");
  }
}

TEST(AtomicOutput, PermissionsFollowTheUmask) {
  ScratchDir dir;
  for (mode_t mask : {022u, 077u, 027u}) {
    // The umask is process-wide, so it is restored right after each write.
    const mode_t old = ::umask(mask);
    const std::string path = dir.file("out" + std::to_string(mask));
    write_file_atomic(path, "data");
    ::umask(old);
    // The expected mode is 0666 with the mask's bits cleared: 022 gives 0644, 077 gives 0600, 027
    // gives 0640.
    EXPECT_EQ(file_mode(path), 0666u & ~mask) << std::oct << mask;
    EXPECT_EQ(read_file(path), "data");
  }
}

TEST(AtomicOutput, NothingUnderTheFinalNameUntilCommit) {
  ScratchDir dir;
  const std::string fresh = dir.file("fresh");
  const std::string existing = dir.write("existing", "old contents");
  // One name that does not exist and one that does. Leaving the scope by an exception without
  // commit must neither create the fresh file nor alter the existing one.
  for (const std::string& path : {fresh, existing}) {
    try {
      AtomicOutput out(path);
      out.write("partial ");
      EXPECT_TRUE(path_exists(out.temp_path()));
      throw std::runtime_error("failure half way");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(path_exists(fresh));
  EXPECT_EQ(read_file(existing), "old contents");
  // Only "existing" remains: "fresh" was never made, and each temporary file was removed when its
  // AtomicOutput was destroyed.
  EXPECT_EQ(dir.entry_count(), 1u);  // no temporary file left beside them

  {
    AtomicOutput out(existing);
    out.write("new ");
    out.write("contents");
    // Writes go to the temporary file until commit, so the final name still holds the old bytes.
    EXPECT_EQ(read_file(existing), "old contents");
    out.commit();
  }
  EXPECT_EQ(read_file(existing), "new contents");
  // Still one entry after commit, so the temporary file was moved into place rather than copied.
  EXPECT_EQ(dir.entry_count(), 1u);

  // A final name near the length limit still leaves room for the temporary one.
  const std::string long_name = dir.file(std::string(250, 'n') + ".qel");
  // The final name is 254 bytes long.
  write_file_atomic(long_name, "long");
  EXPECT_EQ(read_file(long_name), "long");
  std::filesystem::remove(long_name);

  // The constructor itself throws when the parent folder is missing, before any byte is written.
  EXPECT_THROW(AtomicOutput(dir.file("no-such-dir/out")), OSError);
  // A folder in the way: the rename fails and the temporary file goes.
  std::filesystem::create_directory(dir.file("a-folder"));
  EXPECT_THROW(write_file_atomic(dir.file("a-folder"), "x"), OSError);
  // The two entries are "existing" and "a-folder"; no temporary file is left.
  EXPECT_EQ(dir.entry_count(), 2u);
}

TEST(TempFile, PrivateAndRemovedOnEveryPath) {
  ScratchDir dir;
  std::string path;
  {
    TempFile tmp(".sfx", dir.path());
    path = tmp.path();
    // The name is built from the given folder, a "qel-" prefix and the given suffix.
    EXPECT_TRUE(path.starts_with(dir.path() + "/qel-")) << path;
    EXPECT_TRUE(path.ends_with(".sfx")) << path;
    // The file is owner-only, mode 0600.
    EXPECT_EQ(file_mode(path), 0600u);
    FileWriter w = tmp.writer();
    w.write("abc");
    w.close();
    tmp.writer().write("def");  // a second writer appends
    // The second writer appended, so the contents are the two writes joined.
    EXPECT_EQ(read_file(path), "abcdef");
  }
  // Leaving the scope normally removes the file.
  EXPECT_FALSE(path_exists(path));

  try {
    TempFile tmp("", dir.path());
    path = tmp.path();
    throw std::runtime_error("failure");
  } catch (const std::runtime_error&) {
  }
  // Unwinding through an exception removes it as well.
  EXPECT_FALSE(path_exists(path));

  std::string kept;
  {
    TempFile tmp("", dir.path());
    // release gives up ownership and returns the path, so the destructor leaves the file in place.
    kept = tmp.release();
  }
  EXPECT_TRUE(path_exists(kept));
  // A missing folder makes the constructor throw.
  EXPECT_THROW(TempFile("", dir.file("missing")), OSError);
}

TEST(CleanupRegistry, SignalRemovesTemporaryFiles) {
  // Each signal gets its own scratch folder. The block runs in a death-test child, so what the
  // child leaves behind shows what cleanup did when the signal arrived.
  for (int sig : {SIGINT, SIGTERM}) {
    ScratchDir dir;
    const std::string other = dir.write("made-elsewhere", "x");
    const std::string user_file = dir.write("user-file", "keep me");
    // The child must end killed by the same signal, not by a normal exit.
    EXPECT_EXIT(
        {
          TempFile tmp(".tmp", dir.path());
          AtomicOutput out(dir.file("final"));
          out.write("partial");
          register_cleanup_path(other);
          TempFile released("", dir.path());
          released.release();  // no longer ours: stays
          std::raise(sig);
        },
        ::testing::KilledBySignal(sig), "");
    // Left: the user's file and the released temporary file.
    EXPECT_EQ(dir.entry_count(), 2u) << sig;
    // A path merely registered with register_cleanup_path, made by neither class, is removed as
    // well.
    EXPECT_FALSE(path_exists(other));
    // Neither the AtomicOutput's temporary file nor its final name survives.
    EXPECT_FALSE(path_exists(dir.file("final")));
    EXPECT_EQ(read_file(user_file), "keep me");
  }
}

TEST(ReadFile, ErrorsCarryErrnoAndPath) {
  ScratchDir dir;
  struct Case { std::string path; const char* message_start; };
  const Case cases[] = {
      {dir.file("missing"), "[Errno 2] No such file or directory: '"},
      {dir.path(), "[Errno 21] Is a directory: '"},
  };
  for (const auto& c : cases) {
    // Each error is checked through both the whole-file read and the head read, which must report
    // the same message.
    for (int head : {0, 1}) {
      try {
        head ? read_file_head(c.path, 10) : read_file(c.path);
        ADD_FAILURE() << c.path;
      } catch (const OSError& e) {
        EXPECT_EQ(std::string(e.what()), c.message_start + c.path + "'");
      }
    }
  }
  const std::string path = dir.write("f", "0123456789");
  EXPECT_EQ(read_file_head(path, 4), "0123");
  // Asking for more bytes than the file holds returns the whole file.
  EXPECT_EQ(read_file_head(path, 100), "0123456789");
  EXPECT_EQ(file_size(path), 10u);
  EXPECT_THROW(file_size(dir.file("missing")), OSError);
}

// An output that could never be written is named as given, by the check
// made before any work and by the write itself should the folder go later.
TEST(OutputPaths, RefusedNamingThePathAsGiven) {
  ScratchDir dir;
  dir.write("file.txt", "x");
  ::mkdir(dir.file("folder").c_str(), 0700);
  // Returns the OSError's message, or "" when the call does not throw; any other exception
  // propagates.
  auto message_of = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const OSError& e) {
      return e.what();
    }
    return "";
  };
  // The two checks differ. "file.txt" is accepted as an output but refused as a folder (ENOTDIR).
  // "folder" is refused as an output (EISDIR) but accepted as a folder. "nodir/deeper/out" is
  // refused as an output (ENOENT) but accepted as a folder to make.
  const struct {
    std::string path;
    std::string output_error;  // check_output_path; "" when accepted
    std::string folder_error;  // check_folder_can_be_made; "" when accepted
  } cases[] = {
      {dir.file("new.qel"), "", ""},
      {dir.file("file.txt"), "", "[Errno 20] Not a directory: '" + dir.file("file.txt") + "'"},
      {dir.file("folder"), "[Errno 21] Is a directory: '" + dir.file("folder") + "'", ""},
      {dir.file("nodir/out"), "[Errno 2] No such file or directory: '" + dir.file("nodir/out") + "'", ""},
      {dir.file("file.txt/out"), "[Errno 20] Not a directory: '" + dir.file("file.txt/out") + "'",
       "[Errno 20] Not a directory: '" + dir.file("file.txt/out") + "'"},
      {dir.file("nodir/deeper/out"), "[Errno 2] No such file or directory: '" + dir.file("nodir/deeper/out") + "'",
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { check_output_path(c.path); }), c.output_error) << c.path;
    EXPECT_EQ(message_of([&] { check_folder_can_be_made(c.path); }), c.folder_error) << c.path;
  }
  // The AtomicOutput constructor names the final path as given, not its temporary name.
  EXPECT_EQ(message_of([&] { AtomicOutput out(dir.file("nodir/out")); }),
            "[Errno 2] No such file or directory: '" + dir.file("nodir/out") + "'");
}

}  // namespace
}  // namespace qel
