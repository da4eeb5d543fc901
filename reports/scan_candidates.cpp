#include "reports/scan_candidates.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/file_io.h"

namespace qel::reports {

const std::set<std::string> SKIP_EXT = {".gz",  ".zst", ".xz",  ".zip", ".bz2",  ".7z",   ".qel",  ".png",
                                        ".jpg", ".jpeg", ".mp4", ".pdf", ".gif", ".woff", ".woff2"};

std::string file_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  // A name made only of dots up to its last dot (".gz", "..zip") has none.
  if (name.find_first_not_of('.') >= dot) return "";
  return name.substr(dot);
}

namespace {

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// One folder's entries, split the way the walk needs them: folders (a link to
// a folder included, so it is neither a file nor entered) and everything else.
// False when the folder cannot be listed.
bool list_folder(const std::string& folder, std::vector<std::string>& subfolders,
                 std::vector<std::string>& others) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    bool is_folder = ::stat(join(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    (is_folder ? subfolders : others).push_back(name);
  }
  ::closedir(dir);
  return true;
}

bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

using LeftOut = std::function<bool(const std::string&)>;

// Walks `folder`; true when the result is full and the walk must stop.
bool walk(const std::string& folder, std::size_t limit, const LeftOut& left_out, std::vector<std::string>& result) {
  std::vector<std::string> subfolders, others;
  if (!list_folder(folder, subfolders, others)) return false;
  // Byte order of UTF-8 names is the order of their code points.
  std::sort(others.begin(), others.end());
  for (const std::string& name : others) {
    const std::string path = join(folder, name);
    if (SKIP_EXT.count(ascii_lower(file_extension(name)))) continue;
    if (!is_regular_file(path)) continue;
    if (file_size(path) == 0) continue;
    if (left_out && left_out(path)) continue;
    result.push_back(path);
    if (result.size() >= limit) return true;
  }
  for (const std::string& name : subfolders) {
    const std::string path = join(folder, name);
    if (is_symlink(path)) continue;
    if (walk(path, limit, left_out, result)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> _candidates(const std::string& root, std::int64_t max_files, const LeftOut& left_out) {
  std::vector<std::string> result;
  const std::size_t limit = max_files <= 1 ? 1 : static_cast<std::size_t>(max_files);
  walk(root, limit, left_out, result);
  return result;
}

}  // namespace qel::reports
