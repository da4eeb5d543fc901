// A thread of a test is joined on every way out of the block holding it,
// released first when it waits for what the test would have done next, and
// what it throws comes back at the join instead of ending the program.
#include "tests/support/test_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace qel::testing_support {
namespace {

// A test body that leaves early (as a failed ASSERT does) while its thread
// waits for the end of a pipe the test still holds open.
void leaving_early(int ends[2], std::atomic<bool>& ended) {
  TestThread reader(
      [&] {
        char byte;
        while (::read(ends[0], &byte, 1) > 0) {
        }
        ended = true;
      },
      [&] { ::close(ends[1]); });
  return;  // a std::thread here would end the program
}

TEST(TestThread, AnEarlyWayOutReleasesAndJoinsTheThread) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::atomic<bool> ended{false};
  leaving_early(ends, ended);
  EXPECT_TRUE(ended);
  ::close(ends[0]);
}

TEST(TestThread, WhatTheThreadThrewComesBackAtTheJoin) {
  TestThread failing([] { throw std::runtime_error("no room for the fixture"); });
  try {
    failing.join();
    ADD_FAILURE() << "join() threw nothing";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "no room for the fixture");
  }
  EXPECT_NO_THROW(failing.join());  // thrown once
  bool ran = false;
  TestThread passing([&] { ran = true; }, [] { ADD_FAILURE() << "a thread joined is not released"; });
  passing.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qel::testing_support
