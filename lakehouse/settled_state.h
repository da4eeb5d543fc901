// When a file's state (served_source.h: device, inode, size, modification
// and change times) can stand for the bytes a check found in it. A file
// system stamps each change with a clock of its own steps (whole seconds on
// ext4 with 128-byte inodes, HFS+ and some network mounts; two seconds on
// FAT), so a change within the step of an earlier one may leave the stamp
// as it was. A check stands for a state only when any change after the check
// began must move the stamp: when the state's modification or change time
// lies further before that moment than any file system's step. A state that
// young is checked again at its next use.
#pragma once

#include <cstdint>

#include "lakehouse/served_source.h"

namespace qel {

// More than the coarsest step of the file systems in use (FAT's two
// seconds), with room for a file system's clock a little behind this one.
inline constexpr std::int64_t TIMESTAMP_STEP_NS = 3'000'000'000;

// Now, on the clock file times are stamped from, in nanoseconds.
std::int64_t file_clock_now_ns();

// Whether a check of a file's bytes that began at `check_began_ns` stands
// for the file's state `stamp` for good: a write at or after that moment
// stamps the file with a time later than one of the stamp's times, so it
// moves the stamp. For the gateway's cache files, whose modification time
// only the gateway sets back (backdate_modification): the older of the two
// times counts.
bool settled_state(const FileStamp& stamp, std::int64_t check_began_ns);

// The same for a file of the served folder, judged by its change time
// alone: the tool that wrote it may have set its modification time back to
// any moment (cp -p, rsync -t, touch -r) in the step of the write, and
// again after a second write in that step, leaving the stamp as it was;
// no user tool sets a change time.
bool settled_source_state(const FileStamp& stamp, std::int64_t check_began_ns);

// Sets the modification time of the open file `fd` (the caller's own) to a
// moment more than twice the step in the past: a state the gateway itself
// leaves (a publication, a refresh for the eviction order) is then settled
// at once, since any later write moves the modification time to its own
// moment. False when the file system refuses.
bool backdate_modification(int fd);

}  // namespace qel
