// A held file's name is removed only while it is the file held, unchanged:
// every way another program writes a file, done between the hold and the
// removal, keeps it and says what happened, also once the descriptor is let
// go of.
#include "common/held_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "tests/support/scratch_dir.h"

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
