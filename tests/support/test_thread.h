// Test support: a thread of a test, joined on every way out of the block
// that holds it. A std::thread still joinable when it goes ends the whole
// test program ("terminate called without an active exception"), and a
// failed ASSERT or an exception between its start and its join is such a
// way out; so is an exception thrown in the thread itself. A thread that
// waits for what the test would have done next (the other end of a FIFO, a
// reply the test lets go) is first released by the `release` the test gives.
#pragma once

#include <exception>
#include <functional>
#include <iostream>
#include <thread>
#include <utility>

namespace qel::testing_support {

class TestThread {
 public:
  // Runs `body`; `release`, when given, runs before the join of a thread
  // that join() was not called for, and must make `body` end.
  explicit TestThread(std::function<void()> body, std::function<void()> release = {})
      : release_(std::move(release)), thread_([this, body = std::move(body)] {
          try {
            body();
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;
  ~TestThread() {
    if (thread_.joinable()) {
      if (release_) release_();
      thread_.join();
    }
    if (failure_) {
      try {
        std::rethrow_exception(failure_);
      } catch (const std::exception& e) {
        std::cerr << "a thread of the test failed: " << e.what() << std::endl;
      } catch (...) {
        std::cerr << "a thread of the test failed" << std::endl;
      }
    }
  }

  // Waits for the thread to end, and throws what it threw.
  void join() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  std::function<void()> release_;
  std::exception_ptr failure_;
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace qel::testing_support
