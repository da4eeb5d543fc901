#include "common/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/memory_budget.h"
#include "tests/support/generous_wait.h"

namespace qel {
namespace {

// Waits until `flag` is set, giving up after the suite's limit so that a
// fault shows as a failed expectation rather than a hung test. Nothing is
// asserted on time.
void wait_for(const std::atomic<bool>& flag) {
  const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
  while (!flag.load() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(TaskPool, ResultsComeBackInJobOrder) {
  for (std::size_t threads : {1, 2, 8}) {
    TaskPool pool(threads);
    std::vector<std::function<std::string()>> jobs;
    for (int i = 0; i < 200; ++i)
      jobs.push_back([i] {
        // Uneven work, so that later jobs often end first.
        volatile std::uint64_t x = 0;
        for (int k = 0; k < (200 - i) * 500; ++k) x = x + static_cast<std::uint64_t>(k);
        return std::to_string(i);
      });
    const std::vector<std::string> results = run_ordered(jobs, pool);
    ASSERT_EQ(results.size(), 200u) << threads;
    for (int i = 0; i < 200; ++i) EXPECT_EQ(results[i], std::to_string(i)) << threads;
  }
}

TEST(TaskPool, OneThreadRunsEveryJobInlineInOrder) {
  TaskPool pool(1);
  const auto caller = std::this_thread::get_id();
  std::vector<std::size_t> order;
  bool all_on_caller = true;
  pool.run_indexed(50, [&](std::size_t i) {
    order.push_back(i);
    all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
  });
  std::vector<std::size_t> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(all_on_caller);

  // A submitted job runs at once, on the caller; its error waits for wait().
  bool ran = false;
  TaskPool::Handle handle = pool.submit([&] {
    ran = std::this_thread::get_id() == caller;
    throw InvalidValue("later");
  });
  EXPECT_TRUE(ran);
  EXPECT_THROW(handle.wait(), InvalidValue);
}

// The error raised is the one a serial run would have met first, even when
// a later job fails earlier in time; jobs after a failure that have not
// started are not run, and every job before it is.
TEST(TaskPool, TheLowestFailingJobsErrorIsRaised) {
  for (std::size_t threads : {1, 4}) {
    TaskPool pool(threads);
    std::atomic<bool> later_failed{false};
    std::vector<std::atomic<bool>> ran(40);
    try {
      pool.run_indexed(40, [&](std::size_t i) {
        ran[i] = true;
        if (i == 9) {
          later_failed = true;
          throw KeyLookup("job 9");
        }
        if (i == 3) {
          if (threads > 1) wait_for(later_failed);
          throw InvalidValue("job 3");
        }
      });
      ADD_FAILURE() << "no error raised";
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "job 3");
    } catch (const std::exception& e) {
      ADD_FAILURE() << threads << " threads raised " << e.what();
    }
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(ran[i]) << i;
    if (threads == 1) {
      for (std::size_t i = 4; i < 40; ++i) EXPECT_FALSE(ran[i]) << i;
    }
  }
}

// ExitRequest and Interrupted are not std::exceptions; they reach the caller
// as themselves, and the earlier one in job order wins.
TEST(TaskPool, ExitRequestAndInterruptedReachTheCaller) {
  TaskPool pool(4);
  try {
    pool.run_indexed(6, [](std::size_t i) {
      if (i == 1) throw ExitRequest{2};
      if (i == 4) throw Interrupted{2};
    });
    ADD_FAILURE() << "no error raised";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status, 2);
  }
  EXPECT_THROW(pool.run_indexed(3, [](std::size_t i) { if (i == 2) throw Interrupted{15}; }), Interrupted);
}

// Jobs that wait for batches of their own finish even when every worker is
// inside such a wait: the waiting threads run the inner jobs themselves.
TEST(TaskPool, NestedBatchesDoNotDeadlock) {
  for (std::size_t threads : {1, 2, 3, 8}) {
    TaskPool pool(threads);
    std::atomic<std::uint64_t> sum{0};
    pool.run_indexed(8, [&](std::size_t outer) {
      pool.run_indexed(8, [&](std::size_t middle) {
        std::vector<std::function<std::uint64_t()>> leaves;
        for (std::uint64_t k = 0; k < 8; ++k) leaves.push_back([=] { return outer * 64 + middle * 8 + k; });
        for (std::uint64_t v : run_ordered(leaves, pool)) sum += v;
      });
    });
    EXPECT_EQ(sum.load(), 511u * 512u / 2) << threads;
  }
}

TEST(TaskPool, SubmittedJobsRunOnceAndWaitingRethrows) {
  TaskPool pool(4);
  std::atomic<int> runs{0};
  std::vector<TaskPool::Handle> handles;
  for (int i = 0; i < 20; ++i)
    handles.push_back(pool.submit([&runs, i] {
      ++runs;
      if (i == 7) throw IndexLookup("seven");
    }));
  for (int i = 0; i < 20; ++i) {
    if (i == 7)
      EXPECT_THROW(handles[i].wait(), IndexLookup);
    else
      handles[i].wait();
  }
  EXPECT_EQ(runs.load(), 20);
  // A handle dropped unwaited still ends its job before it goes.
  std::atomic<bool> done{false};
  { TaskPool::Handle h = pool.submit([&] { done = true; }); }
  EXPECT_TRUE(done.load());
}

TEST(TaskPool, ThreadSettingIsAPositiveWholeNumber) {
  EXPECT_EQ(threads_from_setting("1"), 1u);
  EXPECT_EQ(threads_from_setting("8"), 8u);
  EXPECT_EQ(threads_from_setting("99999999999999999999"), 1024u);
  for (const char* ignored : {"", "0", "-2", "4x", " 4", "two"})
    EXPECT_FALSE(threads_from_setting(ignored).has_value()) << ignored;
  EXPECT_FALSE(threads_from_setting(nullptr).has_value());
  EXPECT_GE(configured_threads(), 1u);
}

TEST(MemoryBudget, AdmitsNoMoreThanItsLimitAtOnce) {
  TaskPool pool(6);
  MemoryBudget budget(100);
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  pool.run_indexed(30, [&](std::size_t) {
    MemoryBudget::Grant grant = budget.acquire(60);
    const int now = ++inside;
    int seen = most_inside.load();
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --inside;
  });
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_LE(budget.peak(), 100u);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, OversizedAndRepeatedRequestsNeverWaitOnThemselves) {
  MemoryBudget budget(100);
  {
    // Larger than the whole limit: runs alone rather than never.
    MemoryBudget::Grant big = budget.acquire(500);
    // The same thread asking again is admitted at once.
    MemoryBudget::Grant again = budget.acquire(50);
    EXPECT_EQ(budget.in_use(), 550u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
  MemoryBudget::Grant small = budget.acquire(10);
  EXPECT_EQ(budget.in_use(), 10u);
}

// A try admits by the same rule as a wait, and never waits: another
// thread's grant that leaves no room refuses it, the thread's own does not.
TEST(MemoryBudget, ATryIsAdmittedByTheSameRuleWithoutWaiting) {
  MemoryBudget budget(100);
  std::optional<MemoryBudget::Grant> held;
  std::thread([&] { held.emplace(budget.acquire(70)); }).join();
  EXPECT_FALSE(budget.try_acquire(40).has_value());
  {
    const std::optional<MemoryBudget::Grant> fits = budget.try_acquire(30);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_TRUE(budget.try_acquire(500).has_value()) << "this thread holds a grant already";
  }
  held.reset();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_TRUE(budget.try_acquire(500).has_value()) << "larger than the limit, with nothing in use";
  EXPECT_EQ(budget.in_use(), 0u);
}

// The first run to set an ambient budget keeps it until it ends; a run that
// starts meanwhile shares it and ends without unsetting it.
TEST(MemoryBudget, AmbientBudgetBelongsToTheFirstRun) {
  EXPECT_EQ(ambient_coding_budget(), nullptr);
  auto first = std::make_shared<MemoryBudget>(10);
  auto second = std::make_shared<MemoryBudget>(20);
  {
    AmbientCodingBudget a(first);
    EXPECT_EQ(ambient_coding_budget(), first);
    {
      AmbientCodingBudget b(second);
      EXPECT_EQ(ambient_coding_budget(), first);
    }
    EXPECT_EQ(ambient_coding_budget(), first);
  }
  EXPECT_EQ(ambient_coding_budget(), nullptr);
  {
    AmbientCodingBudget b(second);
    EXPECT_EQ(ambient_coding_budget(), second);
  }
  EXPECT_EQ(ambient_coding_budget(), nullptr);
}

}  // namespace
}  // namespace qel
