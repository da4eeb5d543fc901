// The trust rule, and its use on open files: a stat, a wait for a young
// state to settle, and the backdated time the gateway's own files get.
#include "common/file_trust.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

namespace qel {
namespace {

// How often a file is looked at while a request waits for it to settle,
// and the longest such wait: a stamp within a step of the clock ahead of it
// settles within two steps.
constexpr auto kSettlePoll = std::chrono::milliseconds(20);
constexpr auto kSettleWait = std::chrono::nanoseconds(2 * TIMESTAMP_STEP_NS);

// Local file systems that stamp this machine's clock, in nanoseconds or
// whole seconds (a network or user-space file system may stamp another's,
// FAT its two-second steps).
bool stamps_this_clock(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2, ext3, ext4 (whole seconds with 128-byte inodes)
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458f6:  // ramfs
    case 0x794c7630:  // overlayfs
    case 0xF2F52010:  // f2fs
    case 0x2fc12fc1:  // zfs
    case 0xca451a4e:  // bcachefs
      return true;
    default: return false;
  }
}

}  // namespace

FileStamp file_stamp(const struct stat& st, std::int64_t time_step_ns) {
  const auto rounded = [&](const struct timespec& time) {
    // Times past what nanoseconds count (a file system may keep them, to
    // the year 2446) read as the latest moment that can be counted.
    constexpr std::int64_t kLatestSecond = INT64_MAX / 1000000000 - 1;
    const std::int64_t seconds = std::clamp<std::int64_t>(time.tv_sec, -kLatestSecond, kLatestSecond);
    const std::int64_t ns = seconds * 1000000000 + time.tv_nsec;
    const std::int64_t step = std::max<std::int64_t>(time_step_ns, 1);
    return ns - ((ns % step) + step) % step;
  };
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified_ns = rounded(st.st_mtim);
  stamp.changed_ns = rounded(st.st_ctim);
  return stamp;
}

std::int64_t telling_time(FileRole role, const FileStamp& stamp) {
  return role == FileRole::served ? stamp.changed_ns : stamp.modified_ns;
}

bool same_state(FileRole role, const FileStamp& then, const FileStamp& now) {
  return then.device == now.device && then.inode == now.inode && then.size == now.size &&
         telling_time(role, then) == telling_time(role, now);
}

bool trusted(FileRole role, const CheckedState& state, std::int64_t now_ns) {
  const std::int64_t time = telling_time(role, state.stamp);
  const std::int64_t earliest = std::min(state.began, now_ns);
  const std::int64_t latest = std::max(state.began, now_ns);
  // Written before: every write since stamps a later time.
  if (time < earliest - state.step_ns) return true;
  // Stamped ahead of the clock: a write now stamps an earlier time on this
  // clock, or a later one on a file system clock that runs ahead, which has
  // moved on since the state was first seen. Trusted until the clock comes
  // within a step of it.
  return state.watched && time > latest + state.step_ns;
}

std::int64_t file_clock_now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::optional<FileStamp> FileTrust::stamp_of(int fd) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp(st);
}

std::int64_t FileTrust::step_of(FileRole role, int fd, const FileStamp& stamp) const {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || !stamps_this_clock(fs.f_type)) return TIMESTAMP_STEP_NS;
  const std::int64_t local =
      telling_time(role, stamp) % 1000000000 == 0 ? WHOLE_SECOND_STEP_NS : FINE_TIMESTAMP_STEP_NS;
  return time_step_ns_ > 1 ? std::max(local, time_step_ns_ + FINE_TIMESTAMP_STEP_NS) : local;
}

CheckedState FileTrust::found_in(FileRole role, int fd, const FileStamp& stamp) const {
  return CheckedState{stamp, file_clock_now_ns(), false, step_of(role, fd, stamp)};
}

std::optional<CheckedState> FileTrust::state_now(FileRole role, int fd) const {
  const std::int64_t began = file_clock_now_ns();
  const std::optional<FileStamp> now = stamp_of(fd);
  if (!now) return std::nullopt;
  return CheckedState{*now, began, false, step_of(role, fd, *now)};
}

bool FileTrust::stands(FileRole role, const CheckedState& state, const FileStamp& current) const {
  return same_state(role, state.stamp, current) && trusted(role, state, file_clock_now_ns());
}

bool FileTrust::holds(FileRole role, int fd, const CheckedState& state) const {
  const std::optional<FileStamp> now = stamp_of(fd);
  return now && stands(role, state, *now);
}

std::optional<CheckedState> FileTrust::settle(FileRole role, int fd, const CheckedState& state,
                                              const Wait& wait) const {
  if (holds(role, fd, state)) return state;
  const std::int64_t step = state.step_ns;
  const auto first_seen = std::chrono::steady_clock::now();
  // The state a check beginning now finds, when the file is still in it and
  // it can be trusted; `moved` when it is no longer in it.
  bool moved = false;
  const auto look = [&]() -> std::optional<CheckedState> {
    const std::int64_t began = file_clock_now_ns();
    const std::optional<FileStamp> now = stamp_of(fd);
    if (!now || !same_state(role, state.stamp, *now)) {
      moved = true;
      return std::nullopt;
    }
    const bool watched = std::chrono::steady_clock::now() - first_seen >= std::chrono::nanoseconds(step);
    CheckedState found{state.stamp, began, watched, step};
    if (trusted(role, found, began)) return found;
    return std::nullopt;
  };
  std::optional<CheckedState> found = look();
  if (found || moved) return found;
  const auto give_up = first_seen + kSettleWait;
  wait([&] {
    while (!found && !moved && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kSettlePoll);
      found = look();
    }
  });
  return found;
}

std::optional<CheckedState> FileTrust::confirm(FileRole role, int fd, const FileStamp& stamp,
                                               const std::function<bool()>& holds_expected, const Wait& wait) const {
  const CheckedState first = found_in(role, fd, stamp);
  if (!holds_expected()) return std::nullopt;
  if (holds(role, fd, first)) return first;
  const std::optional<CheckedState> settled = settle(role, fd, first, wait);
  if (!settled || !holds_expected() || !holds(role, fd, *settled)) return std::nullopt;
  return settled;
}

std::optional<CheckedState> FileTrust::leave_trusted(int fd) const {
  const std::int64_t when = file_clock_now_ns() - 2 * TIMESTAMP_STEP_NS;
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(when / 1000000000), static_cast<long>(when % 1000000000)}};
  if (::futimens(fd, times) != 0) return std::nullopt;
  std::optional<CheckedState> state = state_now(FileRole::cache, fd);
  if (!state || !trusted(FileRole::cache, *state, state->began)) return std::nullopt;
  return state;
}

}  // namespace qel
