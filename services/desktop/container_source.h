// Where the schema and query operations may read a container from: a
// regular file on the local disk, or an http:// or https:// address.
#pragma once

#include <string>

namespace qel::desktop {

// The bytes of the container at `path`, a regular file on the local disk
// that the client named. Raises InvalidValue for a path holding a NUL
// character (a request's "%00" or "\u0000": the system would read the name
// only up to it, another file than the one asked for), FileNotFound whose
// message is `path` itself unless `path` names an existing regular file (a
// folder, a device, a name too long for the system or nothing at all is
// "not found"), and SameFileError when it is the file standard output is
// sent to (what the application printed landed in it).
//
// What is read is bounded by what a container can need: the file is opened
// without waiting (a FIFO put at the name meanwhile is refused), a file that
// does not begin as a container is read no further than its first bytes,
// and no file is read past the size it had when opened: one that holds more
// (a file of the kernel's, such as /proc/self/pagemap, whose size reads 0
// and whose reading never ends, or one still being written) is refused,
// InvalidValue, with what was read given back. A failure on the path is the
// client's (400; http::on_client_path), unless the server lacked memory or
// descriptors for it.
std::string read_local_container(const std::string& path);

// Raises InvalidValue for an address holding a NUL character (it would be
// read only up to it) or of any other scheme (file:, ftp:, ...): the
// application reads remote containers over HTTP only, never local files by
// way of an address.
void require_web_address(const std::string& url);

}  // namespace qel::desktop
