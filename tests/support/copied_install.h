// Test support: a copy of the build's library folder in which chosen modules
// are replaced by the test-only stand-in module or left out, and runs of the
// qel program that load their modules from that copy.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {

class CopiedInstall {
 public:
  // `stand_ins`: module names (e.g. "qel_audit") that the stand-in answers to.
  // `left_out`: module names whose library is not copied.
  explicit CopiedInstall(const std::vector<std::string>& stand_ins, const std::vector<std::string>& left_out = {}) {
    namespace fs = std::filesystem;
    const fs::path lib = fs::path(QEL_TEST_BINARY_DIR) / "lib";
    for (const auto& entry : fs::directory_iterator(lib)) {
      const std::string file = entry.path().filename();
      const bool skipped = std::any_of(left_out.begin(), left_out.end(),
                                       [&](const std::string& name) { return file == "lib" + name + ".so"; });
      // Links (the outside libraries of the build) stay links.
      if (entry.path().extension() == ".so" && !skipped) {
        if (entry.is_symlink()) fs::copy_symlink(entry.path(), dir_.file(file));
        else copy_file_checked(entry.path().string(), dir_.file(file), 0755);
      }
    }
    const fs::path stand_in = fs::path(QEL_TEST_BINARY_DIR) / "test_modules" / "libqel_fake_module.so";
    for (const auto& name : stand_ins) copy_file_checked(stand_in.string(), dir_.file("lib" + name + ".so"), 0755);
  }

  // The folder of the copied libraries.
  const std::string& folder() const { return dir_.path(); }

  ProgramResult run(const std::vector<std::string>& args, const std::string& cwd = "") const {
    std::vector<std::string> argv{"/usr/bin/env", "LD_LIBRARY_PATH=" + dir_.path(), qel_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd);
  }

 private:
  ScratchDir dir_;
};

}  // namespace qel::testing_support
