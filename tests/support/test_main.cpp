// The main of every test program, linked in place of GoogleTest's own. It
// starts the cases with each signal at its default action (whatever the
// process that started the program ignored or blocked), in a mount namespace
// of the program's own where the system allows one (what a case mounts goes
// with the program however it ends: mount_namespace.h), counts a case that
// could not run because its suite's set-up (or the program's) failed as a
// failed case, where GoogleTest shows it skipped, and ends with the status
// CTest takes as the verdict: 1 when anything failed, the skip status when
// none failed and a case was skipped, 0 otherwise.
#include <gtest/gtest.h>

#include "tests/support/default_signals.h"
#include "tests/support/mount_namespace.h"

namespace {

class FailedSetUpsFail : public ::testing::EmptyTestEventListener {
  // GoogleTest starts each case of a suite whose set-up failed only to mark
  // it skipped: the failure recorded here first makes it a failed case,
  // printed and counted as one.
  void OnTestStart(const ::testing::TestInfo& info) override {
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    const ::testing::TestSuite* suite = run.current_test_suite();
    if (suite != nullptr && suite->ad_hoc_test_result().Failed())
      ADD_FAILURE() << info.test_suite_name() << "." << info.name() << " did not run: the set-up of "
                    << info.test_suite_name() << " failed (above)";
    else if (run.ad_hoc_test_result().Failed())
      ADD_FAILURE() << info.test_suite_name() << "." << info.name()
                    << " did not run: the set-up of the test program failed (above)";
  }
};

}  // namespace

int main(int argc, char** argv) {
  qel::testing_support::restore_default_signals();
  qel::testing_support::own_mount_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailedSetUpsFail);
  if (RUN_ALL_TESTS() != 0) return 1;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? QEL_SKIP_STATUS : 0;
}
