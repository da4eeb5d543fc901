// Whether a file's bytes may be trusted: the one rule by which the gateway
// judges every file it reads or sends from (a file of the served folder or a
// cache file of its own), and by which a run judges a user's file it reads
// and then removes, replaces or calls lossless (held_source.h). A check finds a file's bytes in a state (which file
// it is, its size, and the time a write moves); they are still the file's
// while that state holds, as long as every write since the check began must
// have moved it.
//
// A file system stamps a write with its own clock, in steps of its own
// (the kernel's clock tick on a local file system that keeps nanoseconds;
// whole seconds on ext4 with 128-byte inodes, HFS+ and some network mounts;
// two seconds on FAT), so a write in the step of the stamp's time may leave
// the stamp as it was: a stamp within a step of the clock is not yet a
// stamp. One lying further before every moment since the check began cannot
// hide a write, which would stamp the clock's time. One lying further ahead
// of the clock (a clock stepped back, a file server whose clock runs ahead)
// cannot either, once the state has been seen unchanged for a step: a server
// ahead stamps its own later time, and its clock has moved on by then.
// Nothing here sees every write through a shared writable mapping: one
// moves the times only when it finds its page clean, so further writes to
// pages still dirty leave the stamp as it was.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace qel {

// Which file a name is, and its state: what a change of the file's bytes,
// a file put in its place, or a restored copy changes.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // the inode's change time: moved, linked, written, touched

  bool operator==(const FileStamp&) const = default;
};

// The stamp of a file's stat, its times rounded down to a multiple of
// `time_step_ns` (1: as the file system keeps them; a coarser step reads
// them as a file system of coarser timestamps would stamp them).
FileStamp file_stamp(const struct stat& st, std::int64_t time_step_ns = 1);

// Whose file it is, which decides the time that tells its writes.
enum class FileRole {
  // A user's file (one of the served folder, one a run reads): its change
  // time. Every write moves it and no tool sets it, while the tool that
  // wrote the file may set its modification time to any moment (cp -p,
  // rsync -t, touch -r).
  served,
  // A cache file, the gateway's own: its modification time. Every write
  // moves it, and the gateway sets it only on a file it has just written,
  // before anyone trusts it. Its change time moves with the gateway's own
  // bookkeeping (the rename that publishes it, eviction) while replies
  // still send from it, so it is not read.
  cache,
};

// The step of a file system whose step is not known: more than the
// coarsest of those in use (FAT's two seconds), with room for a file
// server's clock a little behind this one.
inline constexpr std::int64_t TIMESTAMP_STEP_NS = 3'000'000'000;
// The step of a local file system that keeps times in nanoseconds from
// this machine's clock: more than its tick (10 ms at the least common rate).
inline constexpr std::int64_t FINE_TIMESTAMP_STEP_NS = 100'000'000;
// The step of a local file system that keeps whole seconds of this
// machine's clock (ext4 with 128-byte inodes).
inline constexpr std::int64_t WHOLE_SECOND_STEP_NS = 1'000'000'000 + FINE_TIMESTAMP_STEP_NS;

// A state a check found a file's bytes in: its stamp, when the check began
// on the file clock, whether the stamp had been seen unchanged through a
// step of time by then, and the step of the file's file system.
struct CheckedState {
  FileStamp stamp;
  std::int64_t began = 0;
  bool watched = false;
  std::int64_t step_ns = TIMESTAMP_STEP_NS;

  bool operator==(const CheckedState&) const = default;
};

// The time of `stamp` that only a write moves, for a file of `role`.
std::int64_t telling_time(FileRole role, const FileStamp& stamp);

// Whether `now` shows the file of `then` as it was, as far as its bytes go:
// the same file, size and telling time.
bool same_state(FileRole role, const FileStamp& then, const FileStamp& now);

// Whether no write from the moment `state`'s check began to `now_ns` can
// have left its stamp as it was (see above): its telling time more than
// its step before both moments, or, when the stamp was watched, more than a
// step after both.
bool trusted(FileRole role, const CheckedState& state, std::int64_t now_ns);

// Now, on the clock file times are stamped from, in nanoseconds.
std::int64_t file_clock_now_ns();

// The rule applied to open files, their times read in steps of
// `time_step_ns` (file_stamp).
class FileTrust {
 public:
  // How a caller waits for a file to settle: given the wait itself (the
  // gateway steps aside from the server's running requests for it, or
  // refuses to wait).
  using Wait = std::function<void(const std::function<void()>&)>;

  explicit FileTrust(std::int64_t time_step_ns = 1) : time_step_ns_(time_step_ns) {}

  std::int64_t time_step_ns() const { return time_step_ns_; }
  FileStamp stamp(const struct stat& st) const { return file_stamp(st, time_step_ns_); }
  // The open file's stamp; nothing when it cannot be read.
  std::optional<FileStamp> stamp_of(int fd) const;
  // The step in which the file system of the open file `fd` stamps the
  // telling time of `stamp`. On a local file system known to stamp this
  // machine's clock: FINE_TIMESTAMP_STEP_NS when that time has a part below
  // the second, else WHOLE_SECOND_STEP_NS (times read in coarser steps than
  // the file system's count as such steps); elsewhere TIMESTAMP_STEP_NS.
  std::int64_t step_of(FileRole role, int fd, const FileStamp& stamp) const;

  // The state `stamp` of the open file `fd`, as a check that begins now
  // finds it.
  CheckedState found_in(FileRole role, int fd, const FileStamp& stamp) const;
  // The state of the open file `fd` as a check that begins now finds it.
  std::optional<CheckedState> state_now(FileRole role, int fd) const;
  // Whether a file whose stamp is `current` is still in `state`, and what
  // was found in it still stands now.
  bool stands(FileRole role, const CheckedState& state, const FileStamp& current) const;
  // The same for the open file `fd`, read now.
  bool holds(FileRole role, int fd, const CheckedState& state) const;
  // `state` when it holds; else, while the open file stays in its stamp, the
  // state a check that begins once it can be trusted finds, waited for
  // through `wait` (only when there is something to wait for) for at most
  // two steps. Nothing when the file moved or never settled meanwhile.
  std::optional<CheckedState> settle(FileRole role, int fd, const CheckedState& state, const Wait& wait) const;

  // The state in which the open file `fd` (found with the stamp `stamp`)
  // holds what `holds_expected` looks for in its bytes, when it does in a
  // state that can be trusted: looked at first as it is (bytes that are not
  // the expected ones need no wait), then, when the state was too young to
  // tell, looked at again once it has settled (`settle`). Nothing when the
  // bytes are not the ones looked for, or the file moved meanwhile.
  std::optional<CheckedState> confirm(FileRole role, int fd, const FileStamp& stamp,
                                      const std::function<bool()>& holds_expected, const Wait& wait) const;

  // Sets the modification time of `fd`, a file the gateway has just
  // written and no one else trusts yet, more than twice the step into the
  // past: any later write moves it to its own moment, so the state is
  // trusted at once. The state it leaves, as a check that begins now finds
  // it; nothing when the file system refuses (the file is then trusted once
  // it has settled).
  std::optional<CheckedState> leave_trusted(int fd) const;

 private:
  std::int64_t time_step_ns_;
};

}  // namespace qel
