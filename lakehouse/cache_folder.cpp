// The cache folder's making and checks, done on the folder as opened (never
// by its name again), and the descriptor kept for the gateway's life.
#include "lakehouse/cache_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/replayable_input.h"

namespace fs = std::filesystem;

namespace qel {
namespace {

// A descriptor, closed on every way out unless given up.
class OpenFolder {
 public:
  explicit OpenFolder(int fd) : fd_(fd) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Folders made by one call, removed again (the deepest first) unless kept:
// a refused or failed start leaves nothing of its own behind.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  }
  void add(std::string path) { made_.push_back(std::move(path)); }
  void keep() { made_.clear(); }

 private:
  std::vector<std::string> made_;
};

// A folder the gateway made is 0700 whatever the umask (which mkdir's mode
// goes through): set again on the folder as opened.
void make_private_mode(int fd, const std::string& path) {
  if (::fchmod(fd, 0700) != 0) raise_os_error(errno, path);
}

// `name` in the folder `at`, made 0700 when missing (recorded in `made` as
// `path`). True when this call made it.
bool make_folder_at(int at, const std::string& name, const std::string& path, MadeFolders& made) {
  if (::mkdirat(at, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    raise_os_error(errno, path);
  }
  made.add(path);
  return true;
}

// The private default's folders: never a link, ours, closed to everyone else.
int open_private(int at, const std::string& name, const std::string& path) {
  OpenFolder folder(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.fd() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) throw OSError("cache folder is not a plain folder: " + repr_text(path));
    raise_os_error(errno, path);
  }
  return folder.release();
}

void check_private(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) raise_os_error(errno, path);
  if (st.st_uid != ::geteuid()) throw OSError("cache folder belongs to another user: " + repr_text(path));
  if ((st.st_mode & 077) != 0) throw OSError("cache folder is open to other users: " + repr_text(path));
}

// A folder the user named: a link to one is followed (the user named it).
int open_named(const std::string& path) {
  OpenFolder folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd() < 0) raise_os_error(errno, path);
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) raise_os_error(errno, path);
  if (st.st_uid != ::geteuid())
    throw OSError("cache folder belongs to another user (another user could plant what it serves): " + repr_text(path));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw OSError("cache folder is writable by other users (they could plant what it serves): " + repr_text(path));
  return folder.release();
}

std::string per_user_folder() {
  return (fs::temp_directory_path() / ("qel_coldtier_cache-" + std::to_string(::geteuid()))).string();
}

}  // namespace

HeldFolder::HeldFolder(int fd, const std::string& opened_as) : fd_(fd) {
  // Where /proc is missing the folder can be reached only by its name.
  path_ = ::access("/proc/self/fd", X_OK) == 0 ? "/proc/self/fd/" + std::to_string(fd) : opened_as;
}

HeldFolder::~HeldFolder() { ::close(fd_); }

bool HeldFolder::removed() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

CacheFolder::CacheFolder(std::string path, std::string base, std::string sub, std::shared_ptr<const HeldFolder> held)
    : path_(std::move(path)), base_(std::move(base)), sub_(std::move(sub)), held_(std::move(held)) {}

std::unique_ptr<CacheFolder> CacheFolder::named(const std::string& path) {
  MadeFolders made;
  // The missing folders on the way made one by one, so each gets its mode
  // here rather than the umask's.
  fs::path prefix;
  for (const fs::path& part : fs::path(path)) {
    if (part.empty()) continue;
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) == 0) continue;
    if (errno != ENOENT) raise_os_error(errno, path);
    if (!make_folder_at(AT_FDCWD, prefix.string(), prefix.string(), made)) continue;
    const OpenFolder folder(open_private(AT_FDCWD, prefix.string(), path));
    make_private_mode(folder.fd(), path);
  }
  OpenFolder folder(open_named(path));
  made.keep();
  return std::unique_ptr<CacheFolder>(
      new CacheFolder(path, "", "", std::make_shared<const HeldFolder>(folder.release(), path)));
}

std::unique_ptr<CacheFolder> CacheFolder::private_default(const std::string& sub) {
  const std::string base = per_user_folder();
  const std::string path = base + "/" + sub;
  MadeFolders made;
  const bool base_made = make_folder_at(AT_FDCWD, base, base, made);
  const OpenFolder base_folder(open_private(AT_FDCWD, base, base));
  if (base_made) make_private_mode(base_folder.fd(), base);
  check_private(base_folder.fd(), base);
  // The sub-folder reached through the per-user folder just checked.
  const bool made_here = make_folder_at(base_folder.fd(), sub, path, made);
  OpenFolder folder(open_private(base_folder.fd(), sub, path));
  if (made_here) make_private_mode(folder.fd(), path);
  check_private(folder.fd(), path);
  made.keep();
  return std::unique_ptr<CacheFolder>(
      new CacheFolder(path, base, sub, std::make_shared<const HeldFolder>(folder.release(), path)));
}

std::shared_ptr<const HeldFolder> CacheFolder::reopened() const {
  try {
    if (base_.empty()) return std::make_shared<const HeldFolder>(open_named(path_), path_);
    const OpenFolder base_folder(open_private(AT_FDCWD, base_, base_));
    check_private(base_folder.fd(), base_);
    OpenFolder folder(open_private(base_folder.fd(), sub_, path_));
    check_private(folder.fd(), path_);
    return std::make_shared<const HeldFolder>(folder.release(), path_);
  } catch (const Error&) {
    return nullptr;
  }
}

std::shared_ptr<const HeldFolder> CacheFolder::held() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (held_->removed())
    if (auto again = reopened()) held_ = std::move(again);
  return held_;
}

std::string CacheFolder::shown(std::string_view text, const HeldFolder& held) const {
  return with_path_renamed(text, held.path(), path_);
}

}  // namespace qel
