// Modules loaded by name: found in the library folder, loaded once, and every
// failure (absent, not a library, missing symbol) a ModuleLoadFailure, but
// one for want of descriptors.
#include "common/module_loader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "common/file_io.h"
#include "tests/support/process_limits.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ModuleLoadFailure& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ModuleLoadFailure";
  return "";
}

TEST(ModuleLoader, LoadsFromTheLibraryFolderOnce) {
  EXPECT_TRUE(path_exists(module_folder() + "/libqel_common.so")) << module_folder();
  void* first = load_module("qel_core");
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(load_module("qel_core"), first);
}

TEST(ModuleLoader, FailuresAreModuleLoadFailures) {
  EXPECT_EQ(failure_of([] { load_module("no_such_module"); }), "No module named 'no_such_module'");
  EXPECT_EQ(failure_of([] { load_module_function<void()>("qel_core", "no_such_symbol"); }),
            "cannot import name 'no_such_symbol' from 'qel_core'");

  // A file of the right name that is not a shared library. It lives in a
  // scratch copy of the library folder: other tests copy every library of the
  // build's folder, and a file appearing and vanishing there would break them.
  testing_support::ScratchDir lib;
  testing_support::copy_file_checked(module_folder() + "/libqel_common.so", lib.file("libqel_common.so"), 0755);
  lib.write("libqel-broken.so", "not an ELF file");
  const std::string probe = std::string(QEL_TEST_BINARY_DIR) + "/tests/module_load_probe";
  testing_support::ProgramResult r =
      testing_support::run_program({"/usr/bin/env", "LD_LIBRARY_PATH=" + lib.path(), probe, "qel-broken"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string folder_line = lib.path() + "\n";
  ASSERT_TRUE(r.out.starts_with(folder_line)) << r.out;
  const std::string message = r.out.substr(folder_line.size());
  EXPECT_TRUE(message.starts_with("cannot load module 'qel-broken': ")) << message;
  EXPECT_NE(message.find("libqel-broken.so"), std::string::npos) << message;
}

// A module the process lacks descriptors to load says nothing of the
// module: an OSError with that errno (it was a ModuleLoadFailure, which a
// server reports as the request's fault), and a later call loads it.
TEST(ModuleLoader, ALoadThatFoundNoDescriptorIsTheProcesssOwnFailure) {
  {
    testing_support::DescriptorsSpent spent;
    ASSERT_TRUE(spent.ok());
    try {
      load_module("qel_core");
      ADD_FAILURE() << "loaded without a descriptor";
    } catch (const OSError& e) {
      EXPECT_EQ(e.errno_value(), EMFILE) << e.what();
    }
  }
  EXPECT_NE(load_module("qel_core"), nullptr);
}

}  // namespace
}  // namespace qel
