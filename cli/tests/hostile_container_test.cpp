// Containers built to hurt the reader: a raw payload that expands far beyond
// its size decodes (or is refused) in flat memory, and a decompress killed
// outright leaves no partial file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "container/backends.h"
#include "container/constants.h"
#include "container/integrity.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {
namespace {

constexpr std::size_t kBombSize = std::size_t{256} << 20;  // decoded bytes

// A raw container whose small xz payload expands to kBombSize zero bytes;
// `honest` chooses whether its trailer holds the right digest.
std::string raw_bomb(bool honest) {
  static const std::string zeros(kBombSize, '\0');
  static const std::string body = MAGIC + std::string(1, static_cast<char>(RAW_ID)) +
                                  std::string(1, static_cast<char>(B_XZ)) + _backend_compress(zeros, B_XZ, 0);
  return _append_integrity(body, honest ? std::string_view(zeros) : std::string_view("something else"));
}

// Runs qel with its address space capped well below the decoded size.
ProgramResult run_capped(const std::string& args) {
  return run_program({"/bin/sh", "-c", "ulimit -v 160000 && exec '" + qel_program() + "' " + args});
}

TEST(HostileContainer, RawBombDecodesOrIsRefusedInFlatMemory) {
  ScratchDir dir;
  dir.write("honest.qel", raw_bomb(true));
  dir.write("lying.qel", raw_bomb(false));

  ProgramResult r = run_capped("decompress '" + dir.file("honest.qel") + "' '" + dir.file("out") + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::filesystem::file_size(dir.file("out")), kBombSize);
  std::filesystem::remove(dir.file("out"));

  r = run_capped("integrity '" + dir.file("honest.qel") + "'");
  EXPECT_EQ(r.status, 0) << r.err;

  r = run_capped("decompress '" + dir.file("lying.qel") + "' '" + dir.file("out") + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("error: not a valid QEL file (QELError: INTEGRITY CHECK FAILED", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out")));

  // To standard output nothing is sent before the digest is known to match.
  r = run_capped("decompress '" + dir.file("lying.qel") + "' /dev/stdout");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.find('\0'), std::string::npos);
  EXPECT_EQ(dir.entry_count(), 2u);
}

// Whenever the kill lands, the folder holds either the input alone or the
// input and the complete output: never a partial or temporary file. The kill
// is aimed at the moment the output file is open, when there is one.
TEST(HostileContainer, KilledDecompressLeavesNoPartialFile) {
  ScratchDir dir;
  dir.write("in.qel", raw_bomb(true));
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    execl(qel_program().c_str(), "qel", "decompress", dir.file("in.qel").c_str(), dir.file("out").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (bool writing = false; !writing;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;  // finished before the output was seen open
      break;
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code lec;
      if (std::filesystem::read_symlink(e.path(), lec).string().rfind(dir.path() + "/", 0) == 0 &&
          std::filesystem::read_symlink(e.path(), lec).string() != dir.file("in.qel"))
        writing = true;
    }
    std::this_thread::yield();
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name == "in.qel") continue;
    EXPECT_EQ(name, "out") << "left behind";
    EXPECT_EQ(std::filesystem::file_size(e.path()), kBombSize) << "a partial output under the final name";
  }
}

// One row of 40,000 cells (and the same with CR-only line ends, read as
// one record) compresses and restores: the per-column state follows the
// cells, not the column count (its memory is measured by hand).
TEST(HostileContainer, RowOfManyColumnsCompresses) {
  ScratchDir dir;
  std::string header, row;
  for (int c = 0; c < 40000; ++c) {
    header += (c ? ",c" : "c") + std::to_string(c);
    row += (c ? "," : "") + std::to_string(c * 7);
  }
  const std::pair<const char*, std::string> inputs[] = {{"wide.csv", header + "\n" + row + "\n"},
                                                        {"cr.csv", header + "\r" + row + "\r"}};
  for (const auto& [name, text] : inputs) {
    dir.write(name, text);
    for (const char* codec : {"qcolumnar", "auto"}) {
      ProgramResult r = run_qel({"compress", codec, dir.file(name), dir.file("t.qel")});
      ASSERT_EQ(r.status, 0) << name << " " << codec << ": " << r.err;
      ASSERT_EQ(run_qel({"decompress", dir.file("t.qel"), dir.file("back")}).status, 0);
      EXPECT_TRUE(slurp_file(dir.file("back")) == text) << name << " " << codec;
      std::filesystem::remove(dir.file("back"));
    }
  }
}

}  // namespace
}  // namespace qel::testing_support
