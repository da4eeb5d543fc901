/*
 * Path helpers for the reports, all built on normalised, which makes a path absolute, collapses it
 * lexically and drops a trailing separator.
 */
#include "reports/report_paths.h"

#include <filesystem>

namespace qel::reports {
namespace {

namespace fs = std::filesystem;

// Absolute, normalised, without a trailing separator (the root stays "/").
fs::path normalised(const std::string& path) {
  fs::path p = fs::absolute(path.empty() ? fs::path(".") : fs::path(path)).lexically_normal();
  // "/a/b/" normalises to "/a/b/" with an empty filename and so becomes "/a/b"; "/" has no
  // relative path and stays as it is.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

std::string absolute_normalised(const std::string& path) { return normalised(path).string(); }

std::string relative_to(const std::string& path, const std::string& root) {
  const fs::path relative = normalised(path).lexically_relative(normalised(root));
  return relative.empty() ? std::string(".") : relative.generic_string();
}

std::string folder_name(const std::string& root) { return normalised(root).filename().string(); }

}  // namespace qel::reports
