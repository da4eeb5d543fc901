// The main every test program has: its status is the verdict CTest reads (a
// suite whose set-up failed fails, it is never counted as skipped), and it
// starts the cases with the signals at their defaults whatever it inherited.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {
namespace {

const std::string kProbe = std::string(QEL_TEST_BINARY_DIR) + "/tests/verdict_probe";

ProgramResult run_probe(
    const std::string& filter, const std::function<void()>& prepare = [] {}) {
  return run_captured({kProbe, "--gtest_filter=" + filter}, prepare, [] {});
}

TEST(TestMain, ItsStatusIsTheVerdict) {
  struct Case {
    const char* filter;
    int status;
    const char* shown;  // what the output must say, "" for nothing asked
  };
  const Case cases[] = {
      {"Verdicts.Passes", 0, ""},
      {"Verdicts.Fails", 1, "a failure of the probe's own"},
      {"Verdicts.FailsShowingAChildsSkip", 1, "a failure of the probe's own"},
      {"Verdicts.Skips", 77, "a skip of the probe's own"},
      {"Verdicts.Passes:Verdicts.Skips", 77, ""},
      {"Verdicts.Skips:Verdicts.Fails", 1, ""},
      {"SetUpThatThrows.*", 1, "no room for the suite's fixture"},
      {"SetUpThatFails.*", 1, "the suite's fixture cannot be made"},
      {"NoSuchSuite.*", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const ProgramResult r = run_probe(c.filter);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  }
}

// The cases of a suite whose set-up failed, or of a program whose set-up
// failed, are failed cases, never shown as skipped.
TEST(TestMain, ACaseWhoseSetUpFailedIsAFailedCase) {
  struct Case {
    std::vector<std::string> argv;
    const char* reason;
  };
  const Case cases[] = {
      {{kProbe, "--gtest_filter=SetUpThatThrows.*"}, "the set-up of SetUpThatThrows failed"},
      {{kProbe, "--gtest_filter=SetUpThatFails.*"}, "the set-up of SetUpThatFails failed"},
      {{"/usr/bin/env", "QEL_PROBE_SET_UP_FAILS=1", kProbe, "--gtest_filter=Verdicts.Passes:Verdicts.Skips"},
       "the program's fixture cannot be made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const ProgramResult r = run_program(c.argv);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[  FAILED  ] "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
  }
}

// CTest's verdict on each case, from its summary lines ("1/6 Test #1:
// Verdicts.Passes ....   Passed").
std::map<std::string, std::string> ctest_verdicts(const std::string& output) {
  std::map<std::string, std::string> verdicts;
  static const std::regex line(R"(Test +#\d+: (\S+) \.*[ *]*(Passed|Failed|Skipped|Not Run))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    verdicts[(*it)[1]] = (*it)[2];
  return verdicts;
}

// The cases of the probe, found and set up as every test program's are,
// run by CTest: a failed set-up is a failure there too, with its reason in
// the output, and a skip stays a skip.
TEST(TestMain, CTestCountsAFailedSetUpAsAFailure) {
  ScratchDir dir;
  dir.write("CTestTestfile.cmake", std::string("include([==[") + QEL_VERDICT_PROBE_CASES + "]==])\n");
  const ProgramResult r =
      run_program({QEL_CTEST_COMMAND, "--test-dir", dir.path(), "--output-on-failure", "--no-tests=error"});
  const std::map<std::string, std::string> expected{{"Verdicts.Passes", "Passed"},
                                                    {"Verdicts.Fails", "Failed"},
                                                    {"Verdicts.FailsShowingAChildsSkip", "Failed"},
                                                    {"Verdicts.Skips", "Skipped"},
                                                    {"SetUpThatThrows.Case", "Failed"},
                                                    {"SetUpThatFails.Case", "Failed"},
                                                    {"Signals.StartAtTheirDefaults", "Passed"}};
  EXPECT_EQ(ctest_verdicts(r.out), expected) << r.out;
  EXPECT_NE(r.out.find("no room for the suite's fixture"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the suite's fixture cannot be made"), std::string::npos) << r.out;
  EXPECT_NE(r.status, 0);
}

// A test program started from a background job, nohup or a launcher that
// blocks signals: every signal the tests send is at its default again.
TEST(TestMain, ATestProgramStartsWithTheSignalsAtTheirDefaults) {
  const auto inherited = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGCHLD}) ::signal(sig, SIG_IGN);
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
  };
  // What the probe inherits: SIGINT (bit 2) ignored and blocked.
  const ProgramResult seen = run_captured({"/bin/grep", "^Sig", "/proc/self/status"}, inherited, [] {});
  ASSERT_EQ(seen.status, 0);
  EXPECT_TRUE(std::regex_search(seen.out, std::regex("SigIgn:\t[0-9a-f]*[2367abef]\n"))) << seen.out;
  EXPECT_TRUE(std::regex_search(seen.out, std::regex("SigBlk:\t[0-9a-f]*[2367abef]\n"))) << seen.out;

  const ProgramResult r = run_probe("Signals.*", inherited);
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace qel::testing_support
