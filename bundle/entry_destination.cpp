/*
 * Decides where bundle entries may be written. EntryDestinations keeps the output folder in three
 * forms: as given, as an absolute path, and as its resolved real path. prepare() first refuses a
 * name by its text, then creates and resolves each folder on the way against that real path, then
 * inspects the destination itself. EntryPlacesInEmptyFolder repeats the text rule against an
 * imaginary root and records the files and folders placed so far, so the order of its calls
 * decides which name clashes.
 */
#include "bundle/entry_destination.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/errors.h"
#include "common/path_text.h"
#include "common/printed_forms.h"

namespace qel::bundle {
namespace {

[[noreturn]] void refuse(const std::string& name) { throw QELError("unsafe entry path " + repr_text(name)); }

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) raise_os_error(errno, path);
  return buf;
}

// Compares whole components: "/a/bc" is not under "/a/b", because the prefix tested is "/a/b/";
// the root "/" serves as its own prefix.
bool lies_under(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  const std::string prefix = folder == "/" ? folder : folder + "/";
  return path.rfind(prefix, 0) == 0;
}

}  // namespace

EntryDestinations::EntryDestinations(const std::string& outdir)
    : outdir_(outdir), outdir_absolute_(absolute_path(outdir)), outdir_real_(real_path(outdir)) {}

std::string EntryDestinations::prepare(const std::string& name) const {
  if (name.find('\0') != std::string::npos) refuse(name);
  // The textual rule: the normalised destination lies strictly below the
  // normalised output folder.
  const std::string absolute = absolute_path(path_join(outdir_, name));
  const std::string prefix = outdir_absolute_ == "/" ? "/" : outdir_absolute_ + "/";
  // With outdir "/o", "../x" becomes "/x" and "." becomes "/o", and both are refused; the output
  // folder itself is never a destination.
  if (absolute.size() <= prefix.size() || absolute.rfind(prefix, 0) != 0) refuse(name);
  const std::string inside = absolute.substr(prefix.size());

  // Folders on the way are made one at a time, each checked before the next
  // is entered, so nothing is ever created through a link to elsewhere.
  std::string folder = outdir_;
  std::size_t start = 0;
  for (std::size_t slash; (slash = inside.find('/', start)) != std::string::npos; start = slash + 1) {
    folder = path_join(folder, inside.substr(start, slash - start));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT) raise_os_error(errno, folder);
      // EEXIST is let through so that a folder made between lstat and mkdir is still used; the
      // real-path check below applies to it all the same.
      if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) raise_os_error(errno, folder);
    }
    if (!lies_under(real_path(folder), outdir_real_)) refuse(name);
  }

  const std::string destination = path_join(outdir_, inside);
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) refuse(name);
  } else if (errno != ENOENT) {
    raise_os_error(errno, destination);
  }
  return destination;
}

std::string EntryPlacesInEmptyFolder::place(const std::string& name) {
  if (name.find('\0') != std::string::npos) refuse(name);
  // The textual rule of prepare(), below a folder of its own.
  const std::string root = "/folder";
  const std::string prefix = root + "/";
  const std::string absolute = absolute_path(path_join(root, name));
  if (absolute.size() <= prefix.size() || absolute.rfind(prefix, 0) != 0) refuse(name);
  const std::string inside = absolute.substr(prefix.size());
  for (std::size_t slash = inside.find('/'); slash != std::string::npos; slash = inside.find('/', slash + 1)) {
    const std::string folder = inside.substr(0, slash);
    // If "a" is already a file, "a/b/c" raises ENOTDIR naming "a/b", the path up to the folder
    // that cannot exist.
    if (files_.count(folder)) raise_os_error(ENOTDIR, inside.substr(0, inside.find('/', slash + 1)));
    folders_.insert(folder);
  }
  if (folders_.count(inside)) refuse(name);
  files_.insert(inside);
  return inside;
}

}  // namespace qel::bundle
