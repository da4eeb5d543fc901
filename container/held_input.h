// The input file of a compress, held from before its first read: a run
// commits a container and calls it lossless only when it ends with the very
// file it began with, unchanged since (common/held_source.h) and read whole.
// A log cut short by copytruncate or rewritten in place while it is read
// would otherwise leave a container of bytes the file never held together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/held_source.h"

namespace qel {

// What the refusal says became of the output when nothing of it stays.
inline constexpr const char* NOTHING_WRITTEN = "nothing written";

// The regular file at `path`, held (HeldSource: a file written a moment ago
// is waited for in place, a tenth of a second on a local file system).
// Nothing for what is read once (a pipe, a FIFO, a device, /dev/stdin on
// one: it cannot change under a second look) and for a path that cannot be
// examined, which the read that follows reports as it always did. A file
// that cannot be opened raises the OSError a plain read of it raises.
std::unique_ptr<HeldSource> hold_input_file(const std::string& path);

// Returns when `held` is still the file it was held as and the run's read of
// it gave `bytes_read` bytes, its size (absent: the run read only part of it
// on purpose, and only the change counts). Otherwise raises OSError with one
// line naming the file and what became of it, then `outcome`:
// "'in.log' was cut short from 6,149,088 to 1,000,000 bytes while it was
// read; nothing written", or for a file whose reads do not give its size (a
// file of /proc) "'uuid' gave 37 bytes when read, not the 0 bytes of its
// size; nothing written".
void refuse_changed_input(const HeldSource& held, std::optional<std::uint64_t> bytes_read,
                          const std::string& outcome = NOTHING_WRITTEN);

}  // namespace qel
