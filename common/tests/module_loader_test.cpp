// Modules loaded by name: found in the library folder, loaded once, and every
// failure (absent, not a library, missing symbol) a ModuleLoadFailure.
#include "common/module_loader.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/file_io.h"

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

  // A file of the right name that is not a shared library.
  TempFile broken(".so", module_folder(), "libqel-broken-");
  FileWriter w = broken.writer();
  w.write("not an ELF file");
  w.close();
  const std::string file = broken.path().substr(module_folder().size() + 1);
  const std::string name = file.substr(3, file.size() - 6);  // lib<name>.so
  const std::string message = failure_of([&] { load_module(name); });
  EXPECT_TRUE(message.starts_with("cannot load module '" + name + "': ")) << message;
}

}  // namespace
}  // namespace qel
