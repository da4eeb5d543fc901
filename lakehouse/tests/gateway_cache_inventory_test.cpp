// The cache folder's account: what it counts when read, the order of use
// its eviction follows, and what it learns of files others removed or put
// there without reading the folder again; and a gateway that never lists
// its cache folder once started.
#include "lakehouse/cache_inventory.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_trust.h"
#include "lakehouse/cache_folder.h"
#include "lakehouse/cache_publication.h"
#include "lakehouse/cold_tier_gateway.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace qel {
namespace {

using testing_support::ScratchDir;
using Names = CacheInventory::Names;

constexpr std::int64_t kKiB = 1024;

// A cache folder with files written into it as a gateway publishes them
// (a record beside each, unless told not to), each last used `hours_ago`.
class InventoriedFolder : public ::testing::Test {
 protected:
  ScratchDir base;
  std::unique_ptr<CacheFolder> folder = CacheFolder::named(base.file("cache"));

  std::string path(const std::string& name) const { return base.file("cache/" + name); }
  void put(const std::string& name, std::int64_t bytes, int hours_ago, bool with_record = true) const {
    base.write("cache/" + name, std::string(static_cast<std::size_t>(bytes), 'x'));
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(hours_ago);
    if (with_record) {
      base.write("cache/" + name + ".published", "{}");
      fs::last_write_time(publication_path(path(name)), when);
      // The file's own time says nothing of its use when it has a record.
      fs::last_write_time(path(name), fs::file_time_type::clock::now());
    } else {
      fs::last_write_time(path(name), when);
    }
  }
  bool there(const std::string& name) const { return fs::exists(fs::symlink_status(path(name))); }
};

// Read at start: the "*.parquet" regular files, ordered by their records'
// times (a file's own when it has none); nothing else counts: temporary
// files, records, links, folders.
TEST_F(InventoriedFolder, ReadAtStartCountsCacheFilesInTheirOrderOfUse) {
  put("old.parquet", 100 * kKiB, 5);
  put("unrecorded.parquet", 100 * kKiB, 4, false);
  put("mid.parquet", 100 * kKiB, 3);
  put("new.parquet", 100 * kKiB, 1);
  base.write("cache/leftover.parquet.123.tmp", std::string(1 << 20, 'y'));
  base.write("cache/elsewhere.bin", std::string(1 << 20, 'z'));
  fs::create_symlink(base.file("cache/elsewhere.bin"), path("link.parquet"));
  fs::create_directory(path("folder.parquet"));
  CacheInventory inventory(folder->held(), 250 * kKiB);
  EXPECT_EQ(inventory.files(), 4u);
  EXPECT_EQ(inventory.bytes(), 400 * kKiB);
  EXPECT_EQ(inventory.evict(folder->held()), (Names{"old.parquet", "unrecorded.parquet"}));
  EXPECT_EQ(inventory.bytes(), 200 * kKiB);
  for (const char* kept : {"mid.parquet", "new.parquet", "leftover.parquet.123.tmp", "elsewhere.bin", "link.parquet",
                           "folder.parquet", "mid.parquet.published"})
    EXPECT_TRUE(there(kept)) << kept;
  EXPECT_FALSE(there("old.parquet.published")) << "a record goes with its file";
}

// Publications and hits keep the order, and eviction follows it to the
// budget: exactly at the budget nothing goes.
TEST_F(InventoriedFolder, EvictionFollowsTheUsesItWasTold) {
  put("a.parquet", 100 * kKiB, 5);
  put("b.parquet", 100 * kKiB, 4);
  CacheInventory inventory(folder->held(), 300 * kKiB);
  inventory.used(folder->held(), "a.parquet", 100 * kKiB, 0);  // now b is the least recently used
  put("c.parquet", 100 * kKiB, 0);
  EXPECT_EQ(inventory.published(folder->held(), "c.parquet", 100 * kKiB), Names{}) << "at the budget";
  put("d.parquet", 50 * kKiB, 0);
  EXPECT_EQ(inventory.published(folder->held(), "d.parquet", 50 * kKiB), Names{"b.parquet"});
  // A name published again replaces its file's count and becomes the newest.
  EXPECT_EQ(inventory.published(folder->held(), "a.parquet", 200 * kKiB), Names{"c.parquet"});
  EXPECT_EQ(inventory.bytes(), 250 * kKiB);
  EXPECT_TRUE(there("a.parquet"));
  EXPECT_TRUE(there("d.parquet"));
}

// What others did to the folder after it was read is learnt without
// reading it again: a file removed is passed over by eviction (it takes no
// room) or dropped when a hit finds it gone; a file put there counts once a
// hit serves it, and never before.
TEST_F(InventoriedFolder, WhatOthersDidIsLearntWhenReached) {
  put("a.parquet", 100 * kKiB, 5);
  put("b.parquet", 100 * kKiB, 4);
  put("c.parquet", 100 * kKiB, 3);
  CacheInventory inventory(folder->held(), 250 * kKiB);
  put("planted.parquet", 200 * kKiB, 9);
  fs::remove(path("a.parquet"));
  EXPECT_EQ(inventory.evict(folder->held()), Names{"a.parquet"}) << "already gone: nothing more to remove";
  EXPECT_TRUE(there("b.parquet"));
  EXPECT_TRUE(there("planted.parquet")) << "not counted until served";
  fs::remove(path("c.parquet"));
  EXPECT_EQ(inventory.gone(folder->held(), "c.parquet"), Names{"c.parquet"});
  EXPECT_EQ(inventory.gone(folder->held(), "never.parquet"), Names{});
  EXPECT_EQ(inventory.bytes(), 100 * kKiB);
  EXPECT_EQ(inventory.used(folder->held(), "planted.parquet", 200 * kKiB, 0), Names{});
  EXPECT_EQ(inventory.bytes(), 300 * kKiB);
  EXPECT_EQ(inventory.evict(folder->held()), Names{"b.parquet"});
  EXPECT_FALSE(there("b.parquet"));
}

// A hit marks its record used, for the order after a restart, once the
// record's time lies more than a minute back, and only then.
TEST_F(InventoriedFolder, AHitMarksItsRecordOnceItsLastMarkIsAMinuteBack) {
  put("a.parquet", kKiB, 5);
  put("b.parquet", kKiB, 0);
  CacheInventory inventory(folder->held(), 1 << 20);
  const auto modified = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::lstat(publication_path(path(name)).c_str(), &st), 0);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  };
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(publication_path(path("b.parquet")), hour_ago);
  const std::int64_t b_before = modified("b.parquet");
  const std::int64_t a_before = modified("a.parquet");
  // b's record was marked a moment ago, as far as the hit knows.
  inventory.used(folder->held(), "b.parquet", kKiB, file_clock_now_ns());
  inventory.used(folder->held(), "a.parquet", kKiB, a_before);
  EXPECT_EQ(modified("b.parquet"), b_before);
  EXPECT_GT(modified("a.parquet"), a_before + 3600ll * 1000000000);
}

// Once the folder checked at start is gone and one is made again in its
// place, the account is of the new folder, and what was counted of the old
// one is returned to be forgotten.
TEST_F(InventoriedFolder, AFolderMadeAgainIsReadAfresh) {
  put("a.parquet", 100 * kKiB, 5);
  CacheInventory inventory(folder->held(), 1 << 20);
  fs::remove_all(base.file("cache"));
  fs::create_directory(base.file("cache"));
  fs::permissions(base.file("cache"), fs::perms::owner_all);
  put("b.parquet", 10 * kKiB, 1);
  EXPECT_EQ(inventory.evict(folder->held()), Names{"a.parquet"});
  EXPECT_EQ(inventory.files(), 1u);
  EXPECT_EQ(inventory.bytes(), 10 * kKiB);
}

// Misses (each a publication, past the budget an eviction too) and hits
// never list the cache folder: what it holds is known from the one reading
// at start, so a miss costs the same however many files it holds. Listed
// for every publication, a miss took longer as the folder filled
// (bench/gateway_miss_bench.cpp measures it). The sweep of stale temporary
// files a publication makes lists the folder at most once a minute
// (scratch_files.h): one is made before the watch begins, and one more is
// allowed for each minute the test takes after it.
TEST(GatewayCacheInventory, MissesAndHitsNeverListTheCacheFolder) {
  ScratchDir root, base;
  constexpr int kNames = 8;
  for (int k = 0; k <= kNames; ++k) root.write("p" + std::to_string(k) + ".bin", std::string(400 * kKiB, 'p'));
  // Old enough to be copied without waiting for them to settle.
  std::this_thread::sleep_for(std::chrono::nanoseconds(TIMESTAMP_STEP_NS) + std::chrono::milliseconds(200));
  const std::string folder = base.file("cache");
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, folder, 1);
  const auto swept = std::chrono::steady_clock::now();
  ASSERT_TRUE(gateway.fetch("p0.bin", false).file);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_ACCESS), 0) << std::strerror(errno);
  for (int k = 1; k <= kNames; ++k)
    for (int ask = 0; ask < 2; ++ask) ASSERT_TRUE(gateway.fetch("p" + std::to_string(k) + ".bin", false).file);
  const auto minutes_since_sweep =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - swept).count();
  EXPECT_EQ(gateway.misses(), static_cast<std::uint64_t>(kNames + 1));
  EXPECT_EQ(gateway.hits(), static_cast<std::uint64_t>(kNames));
  // A reading of the folder's own entries is an access to the folder
  // itself (an event without a name); reads of its files name them.
  int listings = 0;
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len == 0) ++listings;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  ::close(watch);
  EXPECT_LE(listings, minutes_since_sweep) << "the cache folder was listed";
  std::size_t cached = 0;
  for (const auto& entry : fs::directory_iterator(folder)) cached += entry.path().extension() == ".parquet";
  EXPECT_LE(cached, 2u) << "evicted to the budget";
}

}  // namespace
}  // namespace qel
