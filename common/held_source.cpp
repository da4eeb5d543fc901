// A user's file held from before its first read, judged by the trust rule
// before its name is removed or its bytes are vouched for.
#include "common/held_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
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
  if (::unlink(path_.c_str()) != 0) {
    const int error = errno;
    if (error == ENOENT) return "was removed";
    raise_os_error(error, path_);
  }
  return std::nullopt;
}

void HeldSource::let_go_of_descriptor() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string changed_file_text(const std::string& path, const std::string& change) {
  return repr_text(path) + " " + change;
}

}  // namespace qel
