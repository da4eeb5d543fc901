#include "server/file_to_socket.h"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qel::http {

ssize_t send_file_piece(int socket_fd, int file_fd, std::uint64_t offset, std::size_t length) {
  // The SIGPIPE of a write to a gone peer goes to the writing thread: held
  // blocked across the call, it stays pending there and is taken back
  // below instead of ending the process.
  sigset_t pipe_signal, previous, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool pending_before = sigismember(&pending, SIGPIPE) == 1;
  off_t at = static_cast<off_t>(offset);
  ssize_t n;
  do n = ::sendfile(socket_fd, file_fd, &at, length);
  while (n < 0 && errno == EINTR);
  const int error = errno;
  // Raised also by a call that sent some bytes before the peer was found
  // gone (it then returns their count).
  if (!pending_before) {
    sigemptyset(&pending);
    ::sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

ssize_t copy_file_piece(int socket_fd, int file_fd, std::uint64_t offset, std::size_t length) {
  constexpr std::size_t kPieceBytes = 64 * 1024;
  std::array<char, kPieceBytes> buffer;
  const std::size_t wanted = std::min(length, kPieceBytes);
  ssize_t got;
  do got = ::pread(file_fd, buffer.data(), wanted, static_cast<off_t>(offset));
  while (got < 0 && errno == EINTR);
  if (got <= 0) return got;
  // Copied into the socket's own buffers by send: what goes out is what was
  // read here, whatever the file holds later. Bytes read but not taken are
  // read again at the next call.
  ssize_t n;
  do n = ::send(socket_fd, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace qel::http
