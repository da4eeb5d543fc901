// How the reports name files and folders: paths relative to the scanned
// folder, worked out lexically (no symbolic link is resolved), and a folder's
// own name for headings.
#pragma once

#include <string>

namespace qel::reports {

// `path` made absolute against the current folder and normalised ("." and
// ".." collapsed lexically, no trailing "/" but for the file-system root).
std::string absolute_normalised(const std::string& path);

// `path` expressed from `root` with "/" between its parts: both are made
// absolute against the current folder and normalised ("." and ".." collapsed)
// first. A file directly inside root gives its bare name.
std::string relative_to(const std::string& path, const std::string& root);

// The last part of `root` made absolute and normalised; a trailing "/" does
// not count, and the file-system root gives "".
std::string folder_name(const std::string& root);

}  // namespace qel::reports
