// Which files the savings scan measures: a walk of the folder tree that skips
// already-compressed and media formats, empty files, broken links and special
// files. Reads the file system only.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qel::reports {

// Extensions (lower case) whose files are never measured: compressed
// archives, containers of our own, images, video, PDF and web fonts.
extern const std::set<std::string> SKIP_EXT;

// The extension of a file name: from its last "." to the end, provided some
// character before that "." is not a "."; otherwise empty (no extension).
// "a.tar.gz" -> ".gz", "a." -> ".", ".gz" and "..zip" -> "".
std::string file_extension(const std::string& name);

// The paths to measure, in walk order: a folder's own files in ascending
// order of their names, then each subfolder (in listing order, symbolic links
// to folders not entered) walked completely. Paths begin with `root` exactly
// as given. The result is returned as soon as it holds `max_files` paths (at
// least one). A missing root, or a folder that cannot be listed, adds nothing.
// A file for which `left_out` says true (the run's own output) is passed
// over and not counted.
std::vector<std::string> _candidates(const std::string& root, std::int64_t max_files,
                                     const std::function<bool(const std::string&)>& left_out = {});

}  // namespace qel::reports
