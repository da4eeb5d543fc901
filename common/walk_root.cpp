// The PATH given to a walk, judged before the walk.
#include "common/walk_root.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/errors.h"

namespace qel {

WalkRoot walk_root(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) raise_os_error(errno, path);
  if (S_ISREG(st.st_mode)) return WalkRoot::file;
  if (!S_ISDIR(st.st_mode)) raise_os_error(ENOTDIR, path);
  // A folder whose listing fails would walk as one holding nothing.
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) raise_os_error(errno, path);
  ::closedir(dir);
  return WalkRoot::folder;
}

void require_folder_to_walk(const std::string& path) {
  if (walk_root(path) == WalkRoot::file) raise_os_error(ENOTDIR, path);
}

}  // namespace qel
