// Writing a whole piece of text to a descriptor the program was given
// (standard output or error), as far as the system lets it.
#pragma once

#include <cstddef>

namespace qel {

// Writes all `size` bytes of `data` to `fd`: partial writes and EINTR are
// resumed, and a descriptor left non-blocking by whoever started the program
// is waited for rather than losing the text. Returns 0 once all is written,
// else the errno of the write that failed (EIO for one that wrote nothing).
// System calls only; never throws.
int write_whole(int fd, const char* data, std::size_t size) noexcept;

}  // namespace qel
