// Run by the module loader test with LD_LIBRARY_PATH pointing at a scratch
// copy of libqel_common.so, so that modules are looked up in that scratch
// folder and never in the build's shared library folder. Prints the folder
// modules come from, then the outcome of loading the module named by argv[1].
#include <cstdio>
#include <string>

#include "common/module_loader.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::printf("%s\n", qel::module_folder().c_str());
  try {
    qel::load_module(argv[1]);
    std::printf("loaded\n");
  } catch (const qel::ModuleLoadFailure& e) {
    std::printf("%s\n", e.what());
  }
  return 0;
}
