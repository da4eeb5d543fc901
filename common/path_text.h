// Paths as text, the way the tools name files in manifests and messages:
// joined, normalised, made absolute and relative without looking at the disk
// (symbolic links are not resolved; "a/../b" is "b" whatever "a" is).
#pragma once

#include <string>

namespace qel {

// `a` and `b` joined by one "/"; an absolute `b` replaces `a`.
std::string path_join(const std::string& a, const std::string& b);

// Repeated separators merged, "." segments dropped, each ".." removing the
// segment before it (none above the root); "" and "a/.." give ".".
std::string normalize_path(const std::string& path);

// `path` joined to the working directory and normalised.
std::string absolute_path(const std::string& path);

// `path` relative to `start` (both made absolute first), with ".." segments
// where `path` lies outside `start`; "." when they are the same.
std::string relative_path(const std::string& path, const std::string& start = ".");

// The text after the last "/" (empty for "a/"), and the text before it
// without trailing separators ("" for a bare name).
std::string base_name(const std::string& path);
std::string dir_name(const std::string& path);

}  // namespace qel
