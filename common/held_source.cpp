// A user's file held from before its first read, judged by the trust rule
// before its name is removed or its bytes are vouched for.
#include "common/held_source.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <utility>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/regular_file_open.h"

namespace qel {
namespace {

// A command-line run waits where it stands: nothing else is held up.
void wait_in_place(const std::function<void()>& wait) { wait(); }

// Times a state that moved while it was waited for is taken again, as the
// gateway takes a file that moves while it settles.
constexpr int kHoldAttempts = 3;

std::string size_change(std::uint64_t then, std::uint64_t now) {
  return (now < then ? "was cut short from " : "grew from ") + with_commas_u(then) + " to " + with_commas_u(now) +
         " bytes";
}

// The name a file is moved aside to before it is removed: beside it (a
// rename never leaves its file system), hidden, and unlike any name a run
// makes for its own temporary files, which later runs sweep away.
std::string aside_name(const std::string& path) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string tag;
  for (int i = 0; i < 10; ++i) tag += letters[random() % (sizeof letters - 1)];
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + base + "." + tag + "~qelremoving";
}

// Puts the file at `aside` back at `path` without replacing anything there
// (a file put at the name meanwhile is never written over); false when the
// name is taken again.
bool put_back(const std::string& aside, const std::string& path) {
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // A file system that cannot rename without replacing: a new link fails
  // the same way on a taken name.
  if (::link(aside.c_str(), path.c_str()) == 0) {
    ::unlink(aside.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // Nor link: put back only while the name is free, the instant between the
  // look and the rename left open.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  return ::rename(aside.c_str(), path.c_str()) == 0;
}

}  // namespace

HeldSource::HeldSource(std::string path) : path_(std::move(path)) {
  struct stat st {};
  fd_ = open_regular_file(path_, st);
  const FileTrust trust;
  state_ = trust.found_in(FileRole::served, fd_, trust.stamp(st));
  for (int attempt = 1; attempt <= kHoldAttempts; ++attempt) {
    if (const std::optional<CheckedState> settled = trust.settle(FileRole::served, fd_, state_, wait_in_place)) {
      state_ = *settled;
      return;
    }
    // It moved, or never settled: held as it is now.
    if (const std::optional<CheckedState> now = trust.state_now(FileRole::served, fd_)) state_ = *now;
  }
}

HeldSource::~HeldSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> HeldSource::change() const {
  // The name first: a file renamed over it, or its removal, also moves the
  // held file's change time (its links), which would say less.
  struct stat at_name {};
  if (::stat(path_.c_str(), &at_name) != 0) {
    const int error = errno;
    if (error == ENOENT) return "was removed";
    return "can no longer be examined (" + os_error_text(error, "") + ")";
  }
  if (static_cast<std::uint64_t>(at_name.st_dev) != state_.stamp.device ||
      static_cast<std::uint64_t>(at_name.st_ino) != state_.stamp.inode)
    return "was replaced by another file";
  const FileTrust trust;
  const std::optional<FileStamp> now = fd_ >= 0 ? trust.stamp_of(fd_) : trust.stamp(at_name);
  if (!now) return "can no longer be examined";
  if (now->size != state_.stamp.size) return size_change(state_.stamp.size, now->size);
  if (!same_state(FileRole::served, state_.stamp, *now)) return "was written to";
  if (!trusted(FileRole::served, state_, file_clock_now_ns())) return "was still being written";
  return std::nullopt;
}

std::optional<std::string> HeldSource::remove_if_unchanged() const {
  if (std::optional<std::string> changed = change()) return changed;
  // Moved aside first, in one step, and judged there: what the name held at
  // that instant is what is removed, so a file renamed over the name after
  // the last look (an editor's save) is put back, never removed.
  const std::string aside = aside_name(path_);
  if (::rename(path_.c_str(), aside.c_str()) != 0) {
    const int error = errno;
    if (error == ENOENT) return "was removed";
    raise_os_error(error, path_);
  }
  struct stat at_aside {};
  // The rename moved the held file's change time: which file it is, and its
  // size, tell it now.
  if (::stat(aside.c_str(), &at_aside) == 0 && static_cast<std::uint64_t>(at_aside.st_dev) == state_.stamp.device &&
      static_cast<std::uint64_t>(at_aside.st_ino) == state_.stamp.inode &&
      static_cast<std::uint64_t>(at_aside.st_size) == state_.stamp.size) {
    if (::unlink(aside.c_str()) == 0) return std::nullopt;
    const int error = errno;
    put_back(aside, path_);
    raise_os_error(error, path_);
  }
  if (put_back(aside, path_)) return "was replaced by another file";
  return "was replaced by another file, and the name taken again meanwhile: the file that replaced it is kept as " +
         repr_text(aside);
}

void HeldSource::let_go_of_descriptor() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string changed_file_text(const std::string& path, const std::string& change) {
  return repr_text(path) + " " + change;
}

}  // namespace qel
