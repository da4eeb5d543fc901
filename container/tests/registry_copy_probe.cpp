// Run by the registry test inside a copy of the library folder that lacks
// libdicom_codec.so: only the dicom domain may fail, and it must fail with the
// module-load error. Exit status 0 when that holds; the reason otherwise.
#include <cstdio>
#include <string>

#include "common/errors.h"
#include "common/module_loader.h"
#include "container/registry.h"

int main(int argc, char** argv) {
  if (argc != 2 || qel::module_folder() != argv[1]) {
    std::printf("libraries were not loaded from the copied folder (%s)\n", qel::module_folder().c_str());
    return 1;
  }
  try {
    qel::make_codec("dicom");
    std::printf("dicom was made without its module\n");
    return 1;
  } catch (const qel::ModuleLoadFailure&) {
  }
  for (const std::string domain : {"embed", "log", "ssh", "columnar", "osm", "qjson"}) {
    try {
      qel::make_codec(domain);
    } catch (const std::exception& e) {
      std::printf("%s failed: %s\n", domain.c_str(), e.what());
      return 1;
    }
  }
  std::printf("only dicom is missing\n");
  return 0;
}
