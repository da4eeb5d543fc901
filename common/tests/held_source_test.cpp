// A held file's name is removed only while it is the file held, unchanged:
// every way another program writes a file, done between the hold and the
// removal, keeps it and says what happened, also once the descriptor is let
// go of.
//
// This program puts a rename() and a renameat2() of its own before the C
// library's, which, when armed, rename another file over the name in the
// instant after the last look (before the name is moved aside), or take the
// name again before a file moved aside is put back.
#include "common/held_source.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

// What the next rename of `name` does first, when set: another file is
// renamed over it (`over_name`), and, before the file moved aside is put
// back, a file takes the name again (`take_name_again`).
struct Armed {
  std::string name;
  std::string over_name;
  std::string take_name_again;
};
Armed armed;

}  // namespace
}  // namespace qel

extern "C" int rename(const char* from, const char* to) {
  using Next = int (*)(const char*, const char*);
  static const Next next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "rename"));
  if (!qel::armed.over_name.empty() && qel::armed.name == from) {
    const std::string over = std::exchange(qel::armed.over_name, "");
    if (next(over.c_str(), from) != 0) return -1;
  }
  return next(from, to);
}

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
  using Next = int (*)(int, const char*, int, const char*, unsigned);
  static const Next next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "renameat2"));
  if (!qel::armed.take_name_again.empty() && qel::armed.name == to) {
    const std::string again = std::exchange(qel::armed.take_name_again, "");
    qel::testing_support::write_file_checked(to, again);
  }
  return next(from_folder, from, to_folder, to, flags);
}

namespace qel {
namespace {

using testing_support::ScratchDir;
using testing_support::write_file_checked;

const std::string kFirst(4096, 'a');
const std::string kSecond(4096, 'b');

struct ChangeCase {
  const char* name;
  std::function<void(const ScratchDir&, const std::string&)> change;
  const char* said;      // what the change is called, in part ("": any change)
  const char* kept;      // the bytes left at the name; nullptr: none
};

TEST(HeldSource, EveryWayAFileIsWrittenKeepsTheNameAndSaysWhatHappened) {
  const std::string cut = kFirst.substr(0, 1000), grown = kFirst + "more\n";
  const ChangeCase cases[] = {
      {"a new version renamed over it (an editor's save)",
       [](const ScratchDir& dir, const std::string& path) {
         std::filesystem::rename(dir.write("next", kSecond), path);
       },
       "was replaced by another file", kSecond.c_str()},
      {"rewritten in place at the same size (cat B > file)",
       [](const ScratchDir&, const std::string& path) { write_file_checked(path, kSecond); }, "was written to",
       kSecond.c_str()},
      {"cut short (copytruncate)",
       [](const ScratchDir&, const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 1000), 0); },
       "was cut short from 4,096 to 1,000 bytes", cut.c_str()},
      {"appended to",
       [](const ScratchDir&, const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "more\n", 5), 5);
         ::close(fd);
       },
       "grew from 4,096 to 4,101 bytes", grown.c_str()},
      {"removed", [](const ScratchDir&, const std::string& path) { std::filesystem::remove(path); }, "was removed",
       nullptr},
      // Once the held file is let go of, the new one may take its inode
      // number: only its change time tells it apart.
      {"removed, and another of its size written at its name",
       [](const ScratchDir&, const std::string& path) {
         std::filesystem::remove(path);
         write_file_checked(path, kSecond);
       },
       "", kSecond.c_str()},
  };
  for (const bool let_go : {false, true}) {
    for (const ChangeCase& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(let_go ? "its descriptor let go of" : "held open");
      ScratchDir dir;
      const std::string path = dir.write("f.parquet", kFirst);
      HeldSource held(path);
      EXPECT_EQ(held.size(), kFirst.size());
      if (let_go) held.let_go_of_descriptor();
      c.change(dir, path);
      const std::optional<std::string> change = held.remove_if_unchanged();
      ASSERT_TRUE(change.has_value()) << "the name was removed";
      EXPECT_NE(change->find(c.said), std::string::npos) << *change;
      if (c.kept == nullptr) {
        EXPECT_FALSE(path_exists(path));
      } else {
        EXPECT_EQ(read_file(path), c.kept);
      }
    }
  }
}

TEST(HeldSource, AnUnchangedFileIsRemoved) {
  ScratchDir dir;
  const std::string path = dir.write("f.parquet", kFirst);
  const HeldSource held(path);
  EXPECT_EQ(held.change(), std::nullopt);
  EXPECT_EQ(held.remove_if_unchanged(), std::nullopt);
  EXPECT_FALSE(path_exists(path));
  EXPECT_EQ(dir.entry_count(), 0u) << "nothing is left under another name";
}

// The instant after the last look: a file renamed over the name then (an
// editor's save) is what the name holds when it is moved aside, and is put
// back; one that takes the name again before that leaves it aside, kept and
// named.
TEST(HeldSource, AFileRenamedOverTheNameAfterTheLastLookIsPutBack) {
  ScratchDir dir;
  const std::string path = dir.write("f.parquet", kFirst);
  const HeldSource held(path);
  armed = {path, dir.write("next", kSecond), ""};
  EXPECT_EQ(held.remove_if_unchanged(), std::optional<std::string>("was replaced by another file"));
  EXPECT_TRUE(armed.over_name.empty()) << "the rename over the name never happened";
  EXPECT_EQ(read_file(path), kSecond);
  EXPECT_EQ(dir.entry_count(), 1u) << "nothing is left under another name";

  const std::string third(100, 'c');
  const std::string again = dir.write("g.parquet", kFirst);
  const HeldSource held_again(again);
  armed = {again, dir.write("next", kSecond), third};
  const std::optional<std::string> change = held_again.remove_if_unchanged();
  EXPECT_TRUE(armed.take_name_again.empty()) << "the name was never taken again";
  armed = {};
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->rfind("was replaced by another file, and the name taken again meanwhile: the file that replaced it "
                          "is kept as '",
                          0),
            0u)
      << *change;
  EXPECT_EQ(read_file(again), third);
  const std::string kept = change->substr(change->find(" as '") + 5, change->size() - change->find(" as '") - 6);
  EXPECT_EQ(read_file(kept), kSecond);
}

TEST(HeldSource, AFileJustWrittenIsWaitedForSoThatAWriteAfterTheHoldIsSeen) {
  // Written and held at once: the hold waits out the file system's step,
  // so a rewrite of the same size right after it still moves the state.
  ScratchDir dir;
  const std::string path = dir.write("f.parquet", kFirst);
  const HeldSource held(path);
  write_file_checked(path, kSecond);
  EXPECT_EQ(held.change(), std::optional<std::string>("was written to"));
}

TEST(HeldSource, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo.parquet");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(HeldSource{fifo}, OSError);
  EXPECT_THROW(HeldSource{dir.path()}, IsADirectory);
  EXPECT_THROW(HeldSource{dir.file("missing")}, FileNotFound);
}

}  // namespace
}  // namespace qel
