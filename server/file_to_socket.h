// Bytes of an open file sent to a socket, the way the server's other writes
// go: a peer that has gone makes the call fail with EPIPE or ECONNRESET and
// raises no SIGPIPE, whatever the process does with that signal. Private to
// the server library.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qel::http {

// Sends up to `length` bytes of `file_fd` from `offset` to `socket_fd`, as
// sendfile(2) does: the count sent (0 at the file's end), or -1 with errno
// (EAGAIN on a non-blocking socket that takes nothing now, EPIPE or
// ECONNRESET once the peer has gone). A SIGPIPE the call raises on the
// calling thread (also when it sent some bytes first) is taken back before
// it returns; one already pending is left alone.
ssize_t send_file_piece(int socket_fd, int file_fd, std::uint64_t offset, std::size_t length);

// The same, with the bytes copied out of the file as they are handed to the
// socket (pread, then send), for a file whose bytes may change while the
// reply is under way: sendfile hands the socket the file's cached pages
// themselves, which a later write to the file changes under bytes still
// waiting to be sent (or read by a peer on this machine), so a check of the
// file after the last byte would not cover them. Sends at most 64 KiB a
// call.
ssize_t copy_file_piece(int socket_fd, int file_fd, std::uint64_t offset, std::size_t length);

}  // namespace qel::http
