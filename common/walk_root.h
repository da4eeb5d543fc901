// The PATH a walk is given on a command line: a folder to walk or, where
// the walk takes one, a regular file. Anything else is refused before the
// walk, so that no walk reports an empty success for a PATH it never read.
#pragma once

#include <string>

namespace qel {

enum class WalkRoot { folder, file };

// What `path` is (links followed): a folder that can be listed, or a regular
// file. Raises, naming `path` as given, for a path not there
// (FileNotFoundError), a folder that cannot be listed (PermissionError and
// the like, with the system's reason) and anything that is neither a folder
// nor a regular file: a FIFO, a socket or a device ("[Errno 20] Not a
// directory").
WalkRoot walk_root(const std::string& path);

// walk_root(path) for a walk that takes folders only: a regular file is
// refused too ("[Errno 20] Not a directory").
void require_folder_to_walk(const std::string& path);

}  // namespace qel
