// Whose fault a failure in a handler is: the server's own (the system refused
// it what it needed, whatever the request asked) or its client's (bad input,
// a file that is not there). A server answers its own failures with a 5xx
// status, never with a 4xx that would tell the client its request was wrong.
#pragma once

#include <exception>

namespace qel::http {

// The status a server answers its own failures with, as the server layer
// answers a request body it has no room to keep.
inline constexpr int SERVER_FAILURE_STATUS = 503;

// True for a failure of the server's own: memory that could not be had
// (std::bad_alloc, OutOfMemory), and an OSError or std::system_error whose
// errno says the system ran out of something or failed underneath (no space
// or quota left, a file-size limit, no memory, no descriptors or buffers, an
// I/O error, a read-only file system, a resource temporarily unavailable).
// False for everything else, a failure of a remote server (HttpFailure)
// included: those keep the status the handler gives them.
bool is_server_failure(const std::exception& e) noexcept;

}  // namespace qel::http
