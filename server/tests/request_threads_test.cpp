// The handler threads: places for running jobs, and jobs that step aside
// while they wait for a peer.
#include "server/request_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/generous_wait.h"
#include "tests/support/process_limits.h"

namespace qel::http {
namespace {

// What the jobs did, in order, and gates the test opens.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;
  std::vector<int> open_gates;

  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(event);
    changed.notify_all();
  }
  bool seen(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, testing_support::kGenerousWait,
                            [&] { return std::find(log.begin(), log.end(), event) != log.end(); });
  }
  void pass_gate(int gate) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return std::find(open_gates.begin(), open_gates.end(), gate) != open_gates.end(); });
  }
  void open_gate(int gate) {
    std::lock_guard<std::mutex> lock(mutex);
    open_gates.push_back(gate);
    changed.notify_all();
  }
};

// The refusal of a job that must get a thread.
void unexpected_refusal(int error) { ADD_FAILURE() << "a job was refused: errno " << error; }

// One place, one job may wait outside: A steps aside and B runs in its
// place; B, waiting too, keeps its place (the one outside wait is A's); A
// comes back once a place is free, and C, queued meanwhile, runs too.
TEST(RequestThreads, AWaitingJobLeavesItsPlaceAndComesBack) {
  Events events;
  {
    RequestThreads threads(1, 1);
    threads.run(
        [&] {
          {
            const auto waiting = threads.wait_outside();
            events.note(waiting.stepped_aside() ? "A outside" : "A kept its place");
            events.pass_gate(1);
          }
          events.note("A back");
        },
        unexpected_refusal);
    ASSERT_TRUE(events.seen("A outside"));
    threads.run(
        [&] {
          const auto waiting = threads.wait_outside();
          events.note(waiting.stepped_aside() ? "B outside" : "B kept its place");
          events.pass_gate(2);
          events.note("B done");
        },
        unexpected_refusal);
    ASSERT_TRUE(events.seen("B kept its place"));
    threads.run([&] { events.note("C ran"); }, unexpected_refusal);
    events.open_gate(2);
    ASSERT_TRUE(events.seen("B done"));
    ASSERT_TRUE(events.seen("C ran"));
    events.open_gate(1);
    ASSERT_TRUE(events.seen("A back"));
  }
  EXPECT_EQ(events.log, (std::vector<std::string>{"A outside", "B kept its place", "B done", "C ran", "A back"}));
}

// A stop waits for running jobs only within its grace: jobs that finish in
// it (one running, one waiting outside) are joined and the stop counts none
// left; a job that never ends is left running and counted, and the stop
// returns all the same. That object is never destroyed (its job goes on
// using it), and the job waits on what lives as long as the process.
TEST(RequestThreads, AStopWaitsForRunningJobsOnlyWithinItsGrace) {
  {
    Events events;
    RequestThreads threads(1, 1);
    threads.run(
        [&] {
          {
            const auto waiting = threads.wait_outside();
            events.note("A outside");
            events.pass_gate(1);
          }
          events.note("A done");
        },
        unexpected_refusal);
    ASSERT_TRUE(events.seen("A outside"));
    threads.run(
        [&] {
          events.note("B running");
          events.pass_gate(1);
          events.note("B done");
        },
        unexpected_refusal);
    ASSERT_TRUE(events.seen("B running"));
    auto stopped = std::async(std::launch::async, [&] { return threads.stop(std::chrono::minutes(5)); });
    events.open_gate(1);
    EXPECT_EQ(stopped.get(), 0u);
    EXPECT_TRUE(events.seen("A done"));
    EXPECT_TRUE(events.seen("B done"));
  }
  static Events* const forever = new Events;
  auto* const threads = new RequestThreads(2, 2);
  threads->run(
      [] {
        forever->note("entered");
        forever->pass_gate(1);  // never opened
      },
      unexpected_refusal);
  threads->run([] { forever->note("quick"); }, unexpected_refusal);
  ASSERT_TRUE(forever->seen("entered"));
  ASSERT_TRUE(forever->seen("quick"));
  EXPECT_EQ(threads->stop(std::chrono::milliseconds(200)), 1u);
}

// The threads of a burst go back once it is over: 20 jobs waiting outside
// at once, each on a thread of its own; once they are done the threads end
// after their idle time, all but one, and a later job runs on that one
// (every thread stayed).
TEST(RequestThreads, TheThreadsOfABurstEndButOne) {
  const pid_t self = ::getpid();
  const int before = testing_support::thread_count(self);
  ASSERT_GT(before, 0);
  Events events;
  RequestThreads threads(2, 100, std::chrono::milliseconds(50));
  constexpr int kBurst = 20;
  for (int i = 0; i < kBurst; ++i)
    threads.run(
        [&, i] {
          const auto waiting = threads.wait_outside();
          events.note(waiting.stepped_aside() ? "outside " + std::to_string(i) : "kept its place");
          events.pass_gate(1);
        },
        unexpected_refusal);
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(events.seen("outside " + std::to_string(i)));
  EXPECT_EQ(testing_support::thread_count(self), before + kBurst);
  events.open_gate(1);
  const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
  while (testing_support::thread_count(self) > before + 1 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(testing_support::thread_count(self), before + 1);
  threads.run([&] { events.note("later"); }, unexpected_refusal);
  EXPECT_TRUE(events.seen("later"));
}

}  // namespace
}  // namespace qel::http
