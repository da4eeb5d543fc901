// The rule by which the gateway trusts a file's bytes: a table of stamps,
// clocks and file systems for the rule itself, and the waits and the
// gateway's own stamps on real files.
#include "common/file_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ScratchDir;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kStep = TIMESTAMP_STEP_NS;
// A moment of the file clock the cases are told around.
constexpr std::int64_t kNow = 1'800'000'000 * kSecond + 400'000'000;

FileStamp stamp_with(std::int64_t modified, std::int64_t changed) {
  FileStamp stamp;
  stamp.device = 7;
  stamp.inode = 42;
  stamp.size = 1000;
  stamp.modified_ns = modified;
  stamp.changed_ns = changed;
  return stamp;
}

// The stamp as a file system of whole seconds keeps it.
FileStamp in_whole_seconds(const FileStamp& stamp) {
  struct stat st {};
  st.st_dev = stamp.device;
  st.st_ino = stamp.inode;
  st.st_size = static_cast<off_t>(stamp.size);
  st.st_mtim = {static_cast<time_t>(stamp.modified_ns / kSecond), stamp.modified_ns % kSecond};
  st.st_ctim = {static_cast<time_t>(stamp.changed_ns / kSecond), stamp.changed_ns % kSecond};
  return file_stamp(st, kSecond);
}

TEST(FileTrustRule, StampsClocksAndFileSystems) {
  struct Case {
    const char* what;
    FileRole role;
    std::int64_t modified;  // relative to kNow
    std::int64_t changed;
    std::int64_t began;  // when the check began, relative to kNow
    std::int64_t now;    // when the finding is used
    bool watched;
    bool whole_seconds;
    bool trusted;
    std::int64_t step = kStep;  // the file system's
  };
  const std::int64_t long_ago = -86400 * kSecond;
  const Case cases[] = {
      // A file of the served folder is judged by its change time alone.
      {"an old file", FileRole::served, long_ago, long_ago, 0, 0, false, false, true},
      {"written a step and a bit ago", FileRole::served, -kStep - 1, -kStep - 1, 0, 0, false, false, true},
      {"written exactly a step ago", FileRole::served, -kStep, -kStep, 0, 0, false, false, false},
      {"written a moment ago", FileRole::served, -kSecond / 10, -kSecond / 10, 0, 0, false, false, false},
      {"fine times, written 150 ms ago", FileRole::served, -150'000'000, -150'000'000, 0, 0, false, false, true,
       FINE_TIMESTAMP_STEP_NS},
      {"fine times, written 50 ms ago", FileRole::served, -50'000'000, -50'000'000, 0, 0, false, false, false,
       FINE_TIMESTAMP_STEP_NS},
      {"fine times, 50 ms ahead, watched", FileRole::served, 50'000'000, 50'000'000, 0, 0, true, false, false,
       FINE_TIMESTAMP_STEP_NS},
      {"written a moment ago, modification time set back (cp -p)", FileRole::served, long_ago, -kSecond / 10, 0, 0,
       false, false, false},
      {"old, modification time moved ahead (touch -d)", FileRole::served, 3600 * kSecond, long_ago, 0, 0, false, false,
       true},
      // The check's beginning counts, not only the moment of use.
      {"checked while young, used much later", FileRole::served, -kSecond, -kSecond, 0, 3600 * kSecond, false, false,
       false},
      {"checked when old, used much later", FileRole::served, -10 * kSecond, -10 * kSecond, 0, 3600 * kSecond, false,
       false, true},
      {"clock stepped back to the stamp since the check", FileRole::served, -10 * kSecond, -10 * kSecond, 0,
       -9 * kSecond, false, false, false},
      // Ahead of the clock: a write now stamps another time, once the state
      // has been watched for a step; until the clock comes near it.
      {"a minute ahead, watched", FileRole::served, 60 * kSecond, 60 * kSecond, 0, 0, true, false, true},
      {"a day ahead, watched", FileRole::served, 86400 * kSecond, 86400 * kSecond, 0, 0, true, false, true},
      {"a minute ahead, first seen", FileRole::served, 60 * kSecond, 60 * kSecond, 0, 0, false, false, false},
      {"a moment ahead, watched", FileRole::served, kSecond, kSecond, 0, 0, true, false, false},
      {"a minute ahead, the clock come within a step", FileRole::served, 60 * kSecond, 60 * kSecond, 0, 58 * kSecond,
       true, false, false},
      {"a minute ahead, the clock past it", FileRole::served, 60 * kSecond, 60 * kSecond, 0, 70 * kSecond, true, false,
       false},
      // Whole seconds: a stamp in the second of the clock is no stamp yet.
      {"whole seconds, written in this second", FileRole::served, -kSecond / 10, -kSecond / 10, 0, 0, false, true,
       false},
      {"whole seconds, written in the second before", FileRole::served, -kSecond, -kSecond, 0, 0, false, true, false},
      {"whole seconds, written three seconds before this one", FileRole::served, -3 * kSecond, -3 * kSecond, 0, 0,
       false, true, true},
      {"local whole seconds, written in this second", FileRole::served, -kSecond / 10, -kSecond / 10, 0, 0, false, true,
       false, WHOLE_SECOND_STEP_NS},
      {"local whole seconds, written in the second before", FileRole::served, -kSecond, -kSecond, 0, 0, false, true,
       true, WHOLE_SECOND_STEP_NS},
      // A cache file is judged by its modification time alone, which only
      // the gateway sets back; its change time moves with the gateway's
      // renames, evictions and marks of use.
      {"cache file set back, just renamed", FileRole::cache, -2 * kStep, -kSecond / 100, 0, 0, false, false, true},
      {"cache file just written", FileRole::cache, -kSecond / 100, -kSecond / 100, 0, 0, false, false, false},
      {"cache file written long ago, just marked used", FileRole::cache, long_ago, 0, 0, 0, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileStamp stamp = stamp_with(kNow + c.modified, kNow + c.changed);
    if (c.whole_seconds) stamp = in_whole_seconds(stamp);
    EXPECT_EQ(trusted(c.role, CheckedState{stamp, kNow + c.began, c.watched, c.step}, kNow + c.now), c.trusted);
  }
}

TEST(FileTrustRule, WhatTellsAChange) {
  const FileStamp base = stamp_with(kNow - 10 * kSecond, kNow - 5 * kSecond);
  struct Case {
    const char* what;
    std::function<void(FileStamp&)> change;
    bool served_same;
    bool cache_same;
  };
  const Case cases[] = {
      {"nothing", [](FileStamp&) {}, true, true},
      {"change time (a rename, an eviction, a mark of use)", [](FileStamp& s) { s.changed_ns += 1; }, false, true},
      {"modification time (a write, set back after)", [](FileStamp& s) { s.modified_ns += 1; }, true, false},
      {"size", [](FileStamp& s) { s.size += 1; }, false, false},
      {"another file in its place", [](FileStamp& s) { s.inode += 1; }, false, false},
      {"another file system", [](FileStamp& s) { s.device += 1; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileStamp changed = base;
    c.change(changed);
    EXPECT_EQ(same_state(FileRole::served, base, changed), c.served_same);
    EXPECT_EQ(same_state(FileRole::cache, base, changed), c.cache_same);
  }
}

TEST(FileTrustRule, TimesPastWhatNanosecondsCountStayInOrder) {
  struct stat st {};
  st.st_ctim = {static_cast<time_t>(17'000'000'000), 0};  // the year 2508
  st.st_mtim = {static_cast<time_t>(-17'000'000'000), 0};
  const FileStamp stamp = file_stamp(st);
  EXPECT_GT(stamp.changed_ns, kNow);
  EXPECT_LT(stamp.modified_ns, 0);
}

// --- on real files ---

// Counts the waits asked for, making each in place.
struct CountedWait {
  std::shared_ptr<int> waits = std::make_shared<int>(0);
  FileTrust::Wait wait() const {
    return [waits = waits](const std::function<void()>& waiting) {
      ++*waits;
      waiting();
    };
  }
};

void set_times(int fd, std::int64_t modified_ns) {
  const struct timespec times[2] = {
      {0, UTIME_OMIT}, {static_cast<time_t>(modified_ns / kSecond), static_cast<long>(modified_ns % kSecond)}};
  ASSERT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
}

class FileTrustOnFiles : public ::testing::Test {
 protected:
  ScratchDir dir;
  int fd = -1;

  void SetUp() override {
    fd = ::open(dir.file("f.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, "version 1", 9, 0), 9);
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
  }
};

// A file just written is trusted only once a step has passed, waited for;
// one the gateway set back is trusted at once, with no wait; a write after
// that is seen, whatever the file system's step. Read in whole seconds (a
// step of more than a second), with its time set within a second ahead of
// the clock, the file is as young as one just written however long the
// test took to come here.
TEST_F(FileTrustOnFiles, AYoungFileIsWaitedForAndTheGatewaysOwnIsTrustedAtOnce) {
  const FileTrust trust(kSecond);
  CountedWait counted;
  set_times(fd, file_clock_now_ns() + kSecond);
  const std::optional<CheckedState> young = trust.state_now(FileRole::cache, fd);
  ASSERT_TRUE(young);
  EXPECT_FALSE(trust.holds(FileRole::cache, fd, *young));
  const std::optional<CheckedState> settled = trust.settle(FileRole::cache, fd, *young, counted.wait());
  ASSERT_TRUE(settled);
  EXPECT_EQ(*counted.waits, 1);
  EXPECT_TRUE(trust.holds(FileRole::cache, fd, *settled));

  const std::optional<CheckedState> own = trust.leave_trusted(fd);
  ASSERT_TRUE(own);
  EXPECT_TRUE(trust.holds(FileRole::cache, fd, *own));
  EXPECT_EQ(trust.settle(FileRole::cache, fd, *own, counted.wait()), own);
  EXPECT_EQ(*counted.waits, 1) << "a state trusted at once is not waited for";
  const std::optional<CheckedState> served = FileTrust().state_now(FileRole::served, fd);
  ASSERT_TRUE(served);
  ASSERT_EQ(::pwrite(fd, "version 2", 9, 0), 9);
  EXPECT_FALSE(trust.holds(FileRole::cache, fd, *own)) << "in whole seconds";
  EXPECT_FALSE(FileTrust().holds(FileRole::cache, fd, *own));
  EXPECT_FALSE(FileTrust().holds(FileRole::served, fd, *served));
  // Times read in whole seconds are judged by a step no finer than a file
  // system of whole seconds has, whatever keeps them.
  EXPECT_GE(trust.state_now(FileRole::served, fd)->step_ns, WHOLE_SECOND_STEP_NS);
}

// A file written while a request waits for it to settle is no longer the
// state waited for: the wait ends with nothing. Its time, read in whole
// seconds, is set within a second ahead of the clock (within a step of it,
// so never trusted as a stamp far ahead): the wait would last more than a
// second, and the write comes long before. The write keeps the file's size
// and inode, so only its time tells it: the test begins early in a second,
// so that the write falls in another second than the time set.
TEST_F(FileTrustOnFiles, AWriteDuringTheWaitEndsIt) {
  const FileTrust trust(kSecond);
  while (file_clock_now_ns() % kSecond > kSecond / 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  set_times(fd, file_clock_now_ns() + kSecond);
  const std::optional<CheckedState> young = trust.state_now(FileRole::cache, fd);
  ASSERT_TRUE(young);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::pwrite(fd, "version 2", 9, 0), 9);
  });
  const std::optional<CheckedState> settled = trust.settle(FileRole::cache, fd, *young, CountedWait().wait());
  writer.join();
  EXPECT_FALSE(settled);
}

// A modification time ahead of the clock (a cache file whose clock was
// stepped back since): trusted once the state has been watched for a step,
// and a write after that is seen.
TEST_F(FileTrustOnFiles, AStampAheadOfTheClockIsTrustedOnceWatched) {
  const FileTrust trust;
  CountedWait counted;
  set_times(fd, file_clock_now_ns() + 600 * kSecond);
  const std::optional<CheckedState> ahead = trust.state_now(FileRole::cache, fd);
  ASSERT_TRUE(ahead);
  EXPECT_FALSE(trust.holds(FileRole::cache, fd, *ahead)) << "first seen";
  const std::optional<CheckedState> settled = trust.settle(FileRole::cache, fd, *ahead, counted.wait());
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->watched);
  EXPECT_EQ(*counted.waits, 1);
  EXPECT_TRUE(trust.holds(FileRole::cache, fd, *settled));
  ASSERT_EQ(::pwrite(fd, "version 2", 9, 0), 9);
  EXPECT_FALSE(trust.holds(FileRole::cache, fd, *settled));
}

}  // namespace
}  // namespace qel
