// Runs of qel killed outright (SIGKILL) at moments spread over their work:
// whatever a killed run leaves in the temporary folder is gone after the next
// run, and nothing but a complete output ever stands under a final name.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/killed_runs.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {
namespace {

namespace fs = std::filesystem;

std::string events(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i)
    text += "{\"id\":" + std::to_string(i) + ",\"user\":\"u" + std::to_string(i * 7919 % 1000) +
            "\",\"v\":" + std::to_string(i % 97) + "." + std::to_string(i % 13) + "}\n";
  return text;
}

TEST(KilledRuns, CompressLeavesNothingTheNextRunKeeps) {
  ScratchDir dir, tmp;
  const std::string input = dir.write("in.ndjson", events(40000));
  const std::vector<std::vector<std::string>> commands = {
      {qel_program(), "compress", "auto", input, dir.file("out.qel")},
      {qel_program(), "compress", "json", input, dir.file("out.qel"), "--stream"},
  };
  for (const auto& command : commands) {
    const std::string what = command[2] + (command.size() > 5 ? " --stream" : "");
    ASSERT_EQ(run_program(command).status, 0) << what;
    const std::string complete = slurp_file(dir.file("out.qel"));
    fs::remove(dir.file("out.qel"));
    for (const auto moment : KILL_MOMENTS) {
      run_killed_after(command, tmp.path(), moment);
      if (fs::exists(dir.file("out.qel"))) {
        EXPECT_TRUE(slurp_file(dir.file("out.qel")) == complete) << what << ": incomplete output";
      }
      fs::remove(dir.file("out.qel"));
    }
    // The next run, in the same temporary folder, leaves none of it.
    age_provisional_leftovers(tmp.path());
    std::vector<std::string> in_tmp{"/usr/bin/env", "TMPDIR=" + tmp.path()};
    in_tmp.insert(in_tmp.end(), command.begin(), command.end());
    const ProgramResult next = run_program(in_tmp);
    ASSERT_EQ(next.status, 0) << what << ": " << next.err;
    EXPECT_EQ(entries_in(tmp.path()), std::vector<std::string>{}) << what;
    EXPECT_EQ(entries_in(dir.path()), (std::vector<std::string>{"in.ndjson", "out.qel"})) << what;
    fs::remove(dir.file("out.qel"));
  }
}

}  // namespace
}  // namespace qel::testing_support
