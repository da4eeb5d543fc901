// Opening a file that must be a regular one, without ever waiting: a FIFO
// swapped in at its name is refused at once instead of holding the caller
// until a writer comes.
#pragma once

#include <sys/stat.h>

#include <string>

namespace qel {

enum class LinksAtPath { followed, refused };

// The regular file at `path`, open for reading (close-on-exec), and its stat
// in `st`. Opened without blocking and judged by what was opened: a folder
// raises EISDIR, anything else that is no regular file (a FIFO, a socket, a
// device) EINVAL, and with LinksAtPath::refused a symbolic link at `path`
// ELOOP, each through raise_os_error naming `path`. The descriptor stays
// non-blocking, which changes nothing for a regular file.
int open_regular_file(const std::string& path, struct stat& st, LinksAtPath links = LinksAtPath::followed);

}  // namespace qel
