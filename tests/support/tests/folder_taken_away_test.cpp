// A folder taken away while an object lives comes back with what it held;
// one that cannot be taken away says why.
#include "tests/support/folder_taken_away.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/file_io.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {
namespace {

TEST(FolderTakenAway, GoneWhileTheObjectLivesAndBackAfter) {
  ScratchDir dir;
  const std::string folder = dir.file("tmp");
  std::filesystem::create_directory(folder);
  dir.write("tmp/kept", "kept");
  {
    const FolderTakenAway away(folder);
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
  EXPECT_EQ(read_file(folder + "/kept"), "kept");
  try {
    const FolderTakenAway missing(dir.file("missing"));
    ADD_FAILURE() << "a missing folder was taken away";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qel::testing_support
