// Jobs started in a window come back in start order, with the first failure
// at its own turn and nothing taken back after it, whatever QEL_THREADS the
// suite runs with.
#include "common/task_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"

namespace qel {
namespace {

TEST(TaskWindow, DeliversInStartOrderAndStopsAtTheFirstFailure) {
  for (int failing : {-1, 0, 17, 99}) {
    std::vector<int> results(100, -1);
    std::vector<int> delivered;
    auto run = [&] {
      TaskWindow window;
      for (int i = 0; i < 100; ++i) {
        window.start(
            1000,
            [&results, i, failing] {
              if (i == failing) throw InvalidValue("coding " + std::to_string(i) + " failed");
              results[static_cast<std::size_t>(i)] = i * i;
            },
            [&delivered, &results, i] { delivered.push_back(results[static_cast<std::size_t>(i)]); });
      }
      window.drain();
    };
    if (failing < 0) {
      run();
      ASSERT_EQ(delivered.size(), 100u);
    } else {
      try {
        run();
        ADD_FAILURE() << "no error for coding " << failing;
      } catch (const InvalidValue& e) {
        EXPECT_EQ(std::string(e.what()), "coding " + std::to_string(failing) + " failed");
      }
      ASSERT_EQ(delivered.size(), static_cast<std::size_t>(failing));
    }
    for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i], static_cast<int>(i * i));
  }
}

TEST(TaskWindow, ABoundOfBytesStillLetsOneLargeJobThrough) {
  TaskWindow window(4, 10);
  std::vector<int> taken;
  for (int i = 0; i < 6; ++i) window.start(100, [] {}, [&taken, i] { taken.push_back(i); });
  window.drain();
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace qel
