// Test support: the build installed with `cmake --install` into a scratch
// prefix and then moved elsewhere, as a user's installation that no longer
// sits where it was made.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {

class InstalledCopy {
 public:
  // Installs the build; `error()` is empty when that worked.
  InstalledCopy() {
    namespace fs = std::filesystem;
    const fs::path first = fs::path(scratch_.path()) / "first";
    root_ = fs::path(scratch_.path()) / "elsewhere" / "moved";
    ProgramResult install =
        run_program({"/usr/bin/env", "cmake", "--install", QEL_TEST_BINARY_DIR, "--prefix", first.string()});
    if (install.status != 0) {
      error_ = "cmake --install failed: " + install.out + install.err;
      return;
    }
    fs::create_directories(root_.parent_path());
    fs::rename(first, root_);
  }

  const std::string& error() const { return error_; }
  const std::filesystem::path& root() const { return root_; }
  std::string program(const std::string& name) const { return (root_ / "bin" / name).string(); }

 private:
  ScratchDir scratch_;
  std::filesystem::path root_;
  std::string error_;
};

}  // namespace qel::testing_support
