// Where the schema and query operations may read a container from: a
// regular file on the local disk, or an http:// or https:// address.
#pragma once

#include <string>

namespace qel::desktop {

// Raises InvalidValue for a path holding a NUL character (a request's
// "%00" or "\u0000": the system would read the name only up to it, another
// file than the one asked for), FileNotFound whose message is `path` itself
// unless `path` names an existing regular file (a folder, a device, a name
// too long for the system or nothing at all is "not found"), and
// SameFileError when it is the file standard output is sent to (what the
// application printed landed in it).
void require_local_file(const std::string& path);

// Raises InvalidValue for an address holding a NUL character (it would be
// read only up to it) or of any other scheme (file:, ftp:, ...): the
// application reads remote containers over HTTP only, never local files by
// way of an address.
void require_web_address(const std::string& url);

}  // namespace qel::desktop
