// The call by which decompress hands a bundle container (codec id 12) to the
// bundle tool. The tool is the module "qel_bundle", loaded only when a bundle
// is met; it exports the C symbol below. It is built with this same toolchain,
// so qel's error kinds raised inside it reach the caller unchanged.
#pragma once

#include <string>
#include <vector>

namespace qel {

inline constexpr const char* BUNDLE_MODULE = "qel_bundle";
inline constexpr const char* BUNDLE_EXTRACT_SYMBOL = "qel_bundle_extract";
inline constexpr const char* BUNDLE_CREATE_SYMBOL = "qel_bundle_create";
inline constexpr const char* MIGRATE_MODULE = "qel_migrate";
inline constexpr const char* MIGRATE_MAIN_SYMBOL = "qel_module_main";

}  // namespace qel

// Extracts the bundle at `path` into the folder `outdir` (created with its
// parents when missing). `entry` names the one entry to extract, or is null
// for all; `quiet` silences the tool's own lines. The paths written, in
// manifest order, are appended to `written`.
extern "C" void qel_bundle_extract(const char* path, const char* outdir, const char* entry, bool quiet,
                                   std::vector<std::string>* written);

// Writes a bundle of the files `paths` (in that order) to `out_path`; a path
// that is not an existing file fails before anything is written.
extern "C" void qel_bundle_create(const char* out_path, const std::vector<std::string>* paths, bool quiet);

namespace qel {
using BundleExtractFn = decltype(::qel_bundle_extract);
using BundleCreateFn = decltype(::qel_bundle_create);
}  // namespace qel
