#include "common/scratch_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/interrupts.h"

namespace qel {
namespace {

constexpr std::string_view MARKER = "~qeltmp";
// A name held only while a file without O_TMPFILE is locked: a live run
// keeps it for an instant, so only an hour-old one is a leftover.
constexpr std::string_view PROVISIONAL_MARKER = "~qelnew";
constexpr std::size_t RANDOM_LETTERS = 10;
constexpr std::time_t UNSURE_LEFTOVER_AGE = 3600;
constexpr auto SWEEP_INTERVAL = std::chrono::seconds(60);
constexpr int ATTEMPTS = 100;

std::string random_letters() {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (std::size_t i = 0; i < RANDOM_LETTERS; ++i) out += letters[rng() % (sizeof letters - 1)];
  return out;
}

std::string name_in(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// Which marker a name of the kind carries, if any.
std::optional<std::string_view> marker_of(std::string_view name, const ScratchKind& kind) {
  if (!name.starts_with(kind.prefix)) return std::nullopt;
  for (std::string_view marker : {MARKER, PROVISIONAL_MARKER}) {
    std::size_t at;
    if (kind.any_suffix) {
      at = name.rfind(marker);
      if (at == std::string_view::npos) continue;
    } else {
      if (!name.ends_with(kind.suffix) || name.size() < kind.suffix.size() + marker.size()) continue;
      at = name.size() - kind.suffix.size() - marker.size();
      if (name.substr(at, marker.size()) != marker) continue;
    }
    if (at < kind.prefix.size() + RANDOM_LETTERS) continue;
    const std::size_t middle = at - kind.prefix.size() - RANDOM_LETTERS;
    if (middle != 0 && !kind.any_middle) continue;
    bool random = true;
    for (char c : name.substr(at - RANDOM_LETTERS, RANDOM_LETTERS)) random = random && is_ascii_alnum(c);
    if (random) return marker;
  }
  return std::nullopt;
}

// File systems whose locks every process that can reach a file sees: there
// a lock that can be taken proves its holder gone.
bool locks_are_shared(int dir_fd) {
  struct statfs fs {};
  if (::fstatfs(dir_fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x794C7630:  // overlayfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x52654973:  // reiserfs
    case 0x3153464A:  // jfs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

// Renames without replacing: a name taken meanwhile is EEXIST.
int rename_no_replace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return -1;
  // Folders, and file systems without hard links: the names are random.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// The registry of what an ending removes (interrupts.h) for the kind of
// entry: files or folders.
struct Registration {
  void (*add)(const std::string&);
  void (*remove)(const std::string&);
};
constexpr Registration kFileRegistration{register_cleanup_path, unregister_cleanup_path};
constexpr Registration kFolderRegistration{register_cleanup_folder, unregister_cleanup_folder};

// Gives a locked entry made under a provisional name its scratch name. Both
// names are registered while it moves, so whichever it has is removed by an
// ending; the provisional one is unregistered once it is free.
std::string settle(const std::string& dir, const std::string& prefix, const std::string& suffix,
                   const std::string& provisional, const Registration& registration) {
  for (int attempt = 0;; ++attempt) {
    const std::string final_name = fresh_scratch_name(dir, prefix, suffix);
    registration.add(final_name);
    if (rename_no_replace(provisional, final_name) == 0) {
      registration.remove(provisional);
      return final_name;
    }
    const int e = errno;
    registration.remove(final_name);
    if (e != EEXIST || attempt == ATTEMPTS) throw os_error(e, final_name);
  }
}

std::mutex g_scratch_mutex;
std::map<std::string, std::string> g_scratch_files;  // path -> what messages name
std::map<std::string, std::chrono::steady_clock::time_point> g_last_sweep;

}  // namespace

int open_unnamed_file(const std::string& dir, int access, unsigned mode) {
#ifdef O_TMPFILE
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  return ::open(dir.c_str(), O_TMPFILE | access | O_CLOEXEC, static_cast<mode_t>(mode));
#else
  (void)dir;
  (void)access;
  (void)mode;
  return -1;
#endif
}

ScratchEntry create_scratch_file(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                 unsigned mode, bool exact_mode) {
  // Every name is registered before the file takes it, and the whole making
  // is seen whole by an ending on any thread.
  const EndingsHeldOff while_made;
  // Made without a name and locked before it is linked in, where the file
  // system allows: no sweep can ever find it unlocked.
  if (int fd = open_unnamed_file(dir, O_RDWR, mode); fd >= 0) {
    if (exact_mode) ::fchmod(fd, static_cast<mode_t>(mode));
    ::flock(fd, LOCK_EX);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt <= ATTEMPTS; ++attempt) {
      const std::string name = fresh_scratch_name(dir, prefix, suffix);
      register_cleanup_path(name);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {name, fd};
      const int e = errno;
      unregister_cleanup_path(name);
      if (e != EEXIST) break;
    }
    ::close(fd);  // cannot be named here: made the other way instead
  }
  for (int attempt = 0;; ++attempt) {
    const std::string provisional = name_in(dir, prefix + random_letters() + std::string(PROVISIONAL_MARKER) + suffix);
    register_cleanup_path(provisional);
    int fd = ::open(provisional.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
      const int e = errno;
      unregister_cleanup_path(provisional);
      if (e != EEXIST || attempt == ATTEMPTS) throw_os_error(e, provisional);
      continue;
    }
    if (exact_mode) ::fchmod(fd, static_cast<mode_t>(mode));
    ::flock(fd, LOCK_EX);
    try {
      return {settle(dir, prefix, suffix, provisional, kFileRegistration), fd};
    } catch (...) {
      ::unlink(provisional.c_str());
      unregister_cleanup_path(provisional);
      ::close(fd);
      throw;
    }
  }
}

ScratchEntry create_scratch_folder(const std::string& dir, const std::string& prefix) {
  const EndingsHeldOff while_made;  // as for a file
  for (int attempt = 0;; ++attempt) {
    const std::string provisional = name_in(dir, prefix + random_letters() + std::string(PROVISIONAL_MARKER));
    register_cleanup_folder(provisional);
    if (::mkdir(provisional.c_str(), 0700) != 0) {
      const int e = errno;
      unregister_cleanup_folder(provisional);
      if (e != EEXIST || attempt == ATTEMPTS) throw_os_error(e, provisional);
      continue;
    }
    const int fd = ::open(provisional.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      ::rmdir(provisional.c_str());
      unregister_cleanup_folder(provisional);
      throw os_error(e, provisional);
    }
    ::flock(fd, LOCK_EX);
    try {
      return {settle(dir, prefix, "", provisional, kFolderRegistration), fd};
    } catch (...) {
      ::rmdir(provisional.c_str());
      unregister_cleanup_folder(provisional);
      ::close(fd);
      throw;
    }
  }
}

bool is_scratch_name(std::string_view name, const ScratchKind& kind) { return marker_of(name, kind) == MARKER; }

std::string fresh_scratch_name(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  return name_in(dir, prefix + random_letters() + std::string(MARKER) + suffix);
}

void sweep_stale_scratch(const std::string& dir, const ScratchKind& kind) {
  const std::string folder = dir.empty() ? std::string(".") : dir;
  {
    const std::string key = folder + '\0' + kind.prefix + '\0' + kind.suffix + (kind.any_middle ? "*" : "") +
                            (kind.any_suffix ? "*" : "") + (kind.files ? "f" : "") + (kind.folders ? "/" : "");
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(g_scratch_mutex);
    auto [it, is_new] = g_last_sweep.try_emplace(key, now);
    if (!is_new) {
      if (now - it->second < SWEEP_INTERVAL) return;
      it->second = now;
    }
  }
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* listing = ::fdopendir(::dup(dir_fd));
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  const bool sure = locks_are_shared(dir_fd);
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    const std::optional<std::string_view> marker = marker_of(name, kind);
    if (!marker) continue;
    struct stat before {};
    if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (before.st_uid != ::geteuid()) continue;
    const bool folder_entry = S_ISDIR(before.st_mode);
    if (!(folder_entry ? kind.folders : kind.files && S_ISREG(before.st_mode))) continue;
    if ((!sure || *marker == PROVISIONAL_MARKER) && now - before.st_mtime < UNSURE_LEFTOVER_AGE) continue;
    const int fd = ::openat(dir_fd, name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder_entry ? O_DIRECTORY : 0));
    if (fd < 0) continue;
    struct stat opened {}, now_named {};
    // Removed only while this process holds the lock, and only when the
    // name still is the entry that was locked.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        ::fstatat(dir_fd, name.c_str(), &now_named, AT_SYMLINK_NOFOLLOW) == 0 && opened.st_ino == before.st_ino &&
        opened.st_dev == before.st_dev && now_named.st_ino == before.st_ino && now_named.st_dev == before.st_dev) {
      if (folder_entry) {
        std::error_code ignored;
        std::filesystem::remove_all(name_in(folder, name), ignored);
      } else {
        ::unlinkat(dir_fd, name.c_str(), 0);
      }
    }
    ::close(fd);
  }
  ::closedir(listing);
  ::close(dir_fd);
}

void sweep_stale_temporaries(const std::string& dir) {
  sweep_stale_scratch(dir.empty() ? temporary_folder() : dir, ANY_SCRATCH);
}

std::string temporary_folder() {
  const char* env = std::getenv("TMPDIR");
  return (env && *env) ? env : "/tmp";
}

std::string without_scratch_marker(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t at = path.rfind(MARKER);
  if (at == std::string::npos || (slash != std::string::npos && at < slash)) return path;
  return path.substr(0, at) + path.substr(at + MARKER.size());
}

void register_scratch_file(const std::string& path, const std::string& shown_as) {
  std::lock_guard<std::mutex> lock(g_scratch_mutex);
  g_scratch_files[path] = shown_as.empty() ? path : shown_as;
}

void unregister_scratch_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_scratch_mutex);
  g_scratch_files.erase(path);
}

bool is_scratch_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_scratch_mutex);
  return g_scratch_files.count(path) != 0;
}

std::string scratch_file_shown_as(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_scratch_mutex);
  const auto it = g_scratch_files.find(path);
  return it == g_scratch_files.end() ? path : it->second;
}

}  // namespace qel
