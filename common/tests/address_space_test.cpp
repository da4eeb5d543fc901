// The room under the process's own limits, each limit tried in a child
// (a limit set cannot be raised again past its hard value by every user).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/address_space.h"
#include "common/errors.h"

namespace qel {
namespace {

// The child's verdicts, by exit status.
enum Verdict { kHolds = 0, kNoStatus = 10, kNoLimit, kLeftWrong, kSmallRefused, kLargeAdmitted, kMessageWrong };

std::uint64_t status_bytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) << 10;
  return 0;
}

TEST(AddressSpace, EachLimitLeavesWhatItCountsOf) {
  constexpr std::uint64_t kRoom = 256ull << 20;
  struct Case {
    int resource;
    const char* counted;
  };
  for (const Case& c : {Case{RLIMIT_AS, "VmSize"}, Case{RLIMIT_DATA, "VmData"}}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::uint64_t used = status_bytes(c.counted);
      if (used == 0) _exit(kNoStatus);
      struct rlimit limit {};
      ::getrlimit(c.resource, &limit);
      limit.rlim_cur = used + kRoom;
      if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) limit.rlim_cur = limit.rlim_max;
      if (::setrlimit(c.resource, &limit) != 0) _exit(kNoLimit);
      const std::optional<std::uint64_t> left = address_space_left();
      if (!left || *left > kRoom || *left < kRoom / 2) _exit(kLeftWrong);
      try {
        require_address_space(1 << 20, "do a little");
      } catch (const OutOfMemory&) {
        _exit(kSmallRefused);
      }
      try {
        require_address_space(1ull << 40, "do much");
        _exit(kLargeAdmitted);
      } catch (const OutOfMemory& e) {
        if (std::string(e.what()).rfind("not enough memory left to do much: it needs about 1048577 MiB", 0) != 0)
          _exit(kMessageWrong);
      }
      _exit(kHolds);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.counted;
    EXPECT_EQ(WEXITSTATUS(status), kHolds) << c.counted;
  }
}

// Two pieces of work that each fit the room left cannot both claim it when
// together they do not: the second is refused while the first holds its
// claim, and admitted once it is let go.
TEST(AddressSpace, ClaimsInProgressCountAsTaken) {
  constexpr std::uint64_t kRoom = 256ull << 20;
  enum Outcome { kHolds = 0, kNoLimit = 10, kFirstRefused, kSecondAdmitted, kMessageWrong, kAfterRefused };
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = status_bytes("VmSize") + kRoom;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(kNoLimit);
    try {
      std::optional<AddressSpaceClaim> first;
      try {
        first.emplace(kRoom * 5 / 8, "do the first");
      } catch (const OutOfMemory&) {
        _exit(kFirstRefused);
      }
      try {
        const AddressSpaceClaim second(kRoom / 2, "do the second");
        _exit(kSecondAdmitted);
      } catch (const OutOfMemory& e) {
        if (std::string(e.what()).rfind("not enough memory left to do the second: it needs about 129 MiB", 0) != 0)
          _exit(kMessageWrong);
      }
      first.reset();
      const AddressSpaceClaim second(kRoom / 2, "do the second");
    } catch (const OutOfMemory&) {
      _exit(kAfterRefused);
    }
    _exit(kHolds);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kHolds);
}

// What a thread's own heap holds free once its work is done is room for
// that thread's next work, under either limit; another thread cannot have
// it, and its room does not count it. (Each limit in a child of its own:
// the heap is a thread's of the child's, its blocks freed beneath one still
// held, so that nothing gives them back to the system.) That memory was
// counted as taken: a thread that had done its work once was refused the
// same work for good.
TEST(AddressSpace, WhatAThreadsHeapHoldsFreeIsRoomForThatThreadAlone) {
  constexpr std::size_t kHeld = 96 << 20, kBlock = 32 << 10;
  constexpr std::uint64_t kLeft = 32ull << 20, kWork = 64ull << 20;
  enum Outcome { kHolds = 0, kNoLimit = 10, kOwnRefused, kOtherAdmitted, kOtherMessageWrong };
  struct Case {
    int resource;
    const char* counted;
  };
  for (const Case& c : {Case{RLIMIT_AS, "VmSize"}, Case{RLIMIT_DATA, "VmData"}}) {
    SCOPED_TRACE(c.counted);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::mutex mutex;
      std::condition_variable changed;
      int step = 0;  // 1: the worker's heap holds its blocks free; 2: the limit is set
      int outcome = kHolds;
      const auto reach = [&](int s) {
        std::lock_guard<std::mutex> lock(mutex);
        step = s;
        changed.notify_all();
      };
      const auto await = [&](int s) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return step >= s; });
      };
      std::thread worker([&] {
        std::vector<void*> blocks;
        blocks.reserve(kHeld / kBlock);
        for (std::size_t i = 0; i < kHeld / kBlock; ++i) blocks.push_back(std::malloc(kBlock));
        void* const held = std::malloc(64);
        for (void* block : blocks) std::free(block);
        reach(1);
        await(2);
        try {
          require_address_space(kWork, "do it again");
        } catch (const OutOfMemory& e) {
          std::cerr << e.what() << std::endl;
          outcome = kOwnRefused;
        }
        std::free(held);
      });
      await(1);
      struct rlimit limit {};
      ::getrlimit(c.resource, &limit);
      limit.rlim_cur = status_bytes(c.counted) + kLeft;
      if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) limit.rlim_cur = limit.rlim_max;
      if (::setrlimit(c.resource, &limit) != 0) _exit(kNoLimit);
      try {
        require_address_space(kWork, "do it here");
        outcome = kOtherAdmitted;
      } catch (const OutOfMemory& e) {
        if (std::string(e.what()).rfind("not enough memory left to do it here: it needs about 65 MiB, the process's "
                                        "limits leave ",
                                        0) != 0)
          outcome = kOtherMessageWrong;
      }
      reach(2);
      worker.join();
      _exit(outcome);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kHolds);
  }
}

TEST(AddressSpace, NoLimitLeavesNothingToRefuse) {
  struct rlimit as {}, data {};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &as), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_DATA, &data), 0);
  if (as.rlim_cur != RLIM_INFINITY || data.rlim_cur != RLIM_INFINITY)
    GTEST_SKIP() << "the tests run under a memory limit of their own";
  EXPECT_FALSE(address_space_left());
  EXPECT_NO_THROW(require_address_space(UINT64_MAX, "do anything"));
}

}  // namespace
}  // namespace qel
