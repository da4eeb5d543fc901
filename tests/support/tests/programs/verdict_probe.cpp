// A test program for test_main_test, built with the main every test program
// has: a case of each verdict (passed, failed, skipped), suites whose set-up
// fails, a program set-up that fails when QEL_PROBE_SET_UP_FAILS is set, and
// a case that passes only when the program started with its signals at their
// defaults, whatever it inherited.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

class ProgramSetUp : public ::testing::Environment {
  void SetUp() override {
    if (std::getenv("QEL_PROBE_SET_UP_FAILS") != nullptr) FAIL() << "the program's fixture cannot be made";
  }
};

const ::testing::Environment* const kProgramSetUp = ::testing::AddGlobalTestEnvironment(new ProgramSetUp);

TEST(Verdicts, Passes) {}

TEST(Verdicts, Fails) { ADD_FAILURE() << "a failure of the probe's own"; }

// What a test shows of a child test program may hold the words GoogleTest
// prints for a skip: the verdict is still the failure.
TEST(Verdicts, FailsShowingAChildsSkip) {
  std::cout << "[  SKIPPED ] a case of a child test program" << std::endl;
  ADD_FAILURE() << "a failure of the probe's own";
}

TEST(Verdicts, Skips) { GTEST_SKIP() << "a skip of the probe's own"; }

class SetUpThatThrows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { throw std::runtime_error("no room for the suite's fixture"); }
};

TEST_F(SetUpThatThrows, Case) {}

class SetUpThatFails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "the suite's fixture cannot be made"; }
};

TEST_F(SetUpThatFails, Case) {}

// The mask of a line of /proc/self/status ("SigIgn:\t0000000000000002").
unsigned long long signal_mask(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

TEST(Signals, StartAtTheirDefaults) {
  const unsigned long long ignored = signal_mask("SigIgn"), blocked = signal_mask("SigBlk");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGCHLD}) {
    const unsigned long long bit = 1ull << (sig - 1);
    EXPECT_FALSE(ignored & bit) << "signal " << sig << " is ignored";
    EXPECT_FALSE(blocked & bit) << "signal " << sig << " is blocked";
  }
}

}  // namespace
