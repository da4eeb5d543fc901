// Temporary files that a killed run cannot strand: their names, the lock that
// marks a live one, which leftovers a later run removes and which it leaves,
// and writers that fill a temporary file in place.
#include "common/scratch_files.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "common/file_io.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::ScratchDir;

// Modification time two hours ago.
void backdate(const std::string& path) {
  const struct timeval old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimes(path.c_str(), old), 0);
}

TEST(ScratchNames, KindsAreRecognisedByTheirMarker) {
  struct Case {
    const char* name;
    ScratchKind kind;
    bool scratch;
  };
  const ScratchKind slice{"qel-", ".qelautosel"};
  const ScratchKind partial{".", "", true, false};
  const Case cases[] = {
      {"qel-AbCdEfGhIj~qeltmp.qelautosel", slice, true},
      {"qel-AbCdEfGhIj~qeltmp.qel", slice, false},         // another suffix
      {"qel-xAbCdEfGhIj~qeltmp.qelautosel", slice, false},  // a middle this kind has not
      {"qel-AbCd-fGhIj~qeltmp.qelautosel", slice, false},   // not ten letters or digits
      {"qel-AbCdEfGhIj~qelnew.qelautosel", slice, false},   // provisional: never by name alone
      {"qel-report.qelautosel", slice, false},
      {".out.csv.AbCdEfGhIj~qeltmp", partial, true},
      {"out.csv.AbCdEfGhIj~qeltmp", partial, false},
      {"qeltierAbCdEfGhIj~qeltmp", ANY_SCRATCH, true},
      {"b.qel.rawtmpAbCdEfGhIj~qeltmp", ANY_SCRATCH, true},
      {"AbCdEfGhIj~qeltmp", ANY_SCRATCH, true},
      {"Ab~qeltmp", ANY_SCRATCH, false},
      {"notes~qeltmp.txt", ANY_SCRATCH, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_scratch_name(c.name, c.kind), c.scratch) << c.name;
}

TEST(ScratchFiles, NamedForTheirKindAndPrivate) {
  ScratchDir dir;
  TempFile file(".qel", dir.path(), "qel-");
  const std::string name = fs::path(file.path()).filename().string();
  EXPECT_TRUE(is_scratch_name(name, ScratchKind{"qel-", ".qel"})) << name;
  EXPECT_EQ(file_mode(file.path()), 0600u);
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  {
    TempDir folder("qelb");
    EXPECT_TRUE(is_scratch_name(fs::path(folder.path()).filename().string(), ScratchKind{"qelb", ""}));
    EXPECT_EQ(file_mode(folder.path()), 0700u);
  }
  ::unsetenv("TMPDIR");
  // Held for as long as it lives: nobody else can take its lock.
  const int other = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

// What a new temporary file in a folder clears there first: the qel
// temporaries that no live process holds, and nothing else.
TEST(ScratchFiles, ANewOneClearsTheLeftoversOfKilledRuns) {
  ScratchDir dir;
  auto file = [&](const std::string& name) { return dir.write(name, "left"); };
  const std::vector<std::string> stale = {
      file("qel-AbCdEfGhIj~qeltmp.qelautosel"), file("qel-BbCdEfGhIj~qeltmp.qel"),
      file(".out.csv.CbCdEfGhIj~qeltmp"), file("qel-DbCdEfGhIj~qelnew.qel")};
  backdate(stale.back());  // a provisional name goes only once it is old
  fs::create_directory(dir.file("qeltierEbCdEfGhIj~qeltmp"));
  file("qeltierEbCdEfGhIj~qeltmp/in");
  const std::vector<std::string> kept = {file("qel-report.csv"), file("qel-FbCdEfGhIj~qelnew.qel"),
                                         file("notes~qeltmp.txt")};
  // A live run's file: another open description holds its lock.
  const std::string held = file("qel-GbCdEfGhIj~qeltmp.qel");
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // A link named like a leftover is neither followed nor removed.
  const std::string target = file("target");
  fs::create_symlink(target, dir.file("qel-HbCdEfGhIj~qeltmp"));

  TempFile fresh("", dir.path());
  for (const std::string& path : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_FALSE(fs::exists(dir.file("qeltierEbCdEfGhIj~qeltmp")));
  for (const std::string& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::is_symlink(dir.file("qel-HbCdEfGhIj~qeltmp")));
  EXPECT_EQ(read_file(target), "left");
  ::close(holder);
}

// Partial outputs of writes into a folder are cleared by the next write
// there, whatever their final name.
TEST(ScratchFiles, AWriteClearsThePartialOutputsKilledWritesLeft) {
  ScratchDir dir;
  const std::string partial = dir.write(".a.csv.AbCdEfGhIj~qeltmp", "half");
  const std::string unrelated = dir.write("a.csv.AbCdEfGhIj~qeltmp", "not hidden: not a partial output");
  write_file_atomic(dir.file("b.csv"), "whole");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_EQ(read_file(dir.file("b.csv")), "whole");
}

TEST(ScratchFiles, WritersFillATemporaryFileInPlace) {
  ScratchDir dir;
  TempFile scratch(".qel", dir.path());
  struct stat before {}, after {};
  ASSERT_EQ(::stat(scratch.path().c_str(), &before), 0);
  write_file_atomic(scratch.path(), "first");
  {
    AtomicOutput out(scratch.path());
    out.write("second");
    out.commit();
  }
  ASSERT_EQ(::stat(scratch.path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, still held
  EXPECT_EQ(read_file(scratch.path()), "second");
  EXPECT_EQ(dir.entry_count(), 1u);
  const int other = ::open(scratch.path().c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST(ScratchFiles, AReleasedFileIsNoLeftover) {
  ScratchDir dir;
  std::string kept;
  {
    TempFile batch(".batch", dir.path());
    FileWriter w = batch.writer();
    w.write("lines");
    w.close();
    kept = batch.release();
  }
  EXPECT_EQ(kept.find("~qeltmp"), std::string::npos) << kept;
  EXPECT_TRUE(kept.ends_with(".batch")) << kept;
  // (A kind of its own: this process swept the folder for every kind when
  // the file was made.)
  sweep_stale_scratch(dir.path(), ScratchKind{"qel-", ".batch"});
  EXPECT_EQ(read_file(kept), "lines");
}

}  // namespace
}  // namespace qel
