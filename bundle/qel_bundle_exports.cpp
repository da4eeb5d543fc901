// The entries by which the qel program and decompress reach the bundle tool
// when they load this library as the module "qel_bundle"
// (container/module_entries.h). qel's error kinds raised inside pass through
// to the caller unchanged.
#include "bundle/bundle_create.h"
#include "bundle/bundle_read.h"
#include "container/module_entries.h"

QEL_MODULE_ENTRY void qel_bundle_extract(const char* path, const char* outdir, const char* entry, bool quiet,
                                         std::vector<std::string>* written) {
  std::optional<std::string> selected;
  if (entry != nullptr) selected = entry;
  std::vector<std::string> paths = qel::bundle::extract(path, outdir, selected, quiet);
  written->insert(written->end(), paths.begin(), paths.end());
}

QEL_MODULE_ENTRY void qel_bundle_create(const char* out_path, const std::vector<std::string>* paths, bool quiet) {
  qel::bundle::create(out_path, *paths, quiet);
}
