// Whose fault a failure in a handler is: the server's own (the system refused
// it what it needed, whatever the request asked, or its own files and
// folders failed it) or its client's (bad input, a file that is not there, a
// path or address the client chose that cannot be read). A server answers
// its own failures with a 5xx status, never with a 4xx that would tell the
// client its request was wrong.
//
// The errno alone cannot always tell: a missing temporary folder is the
// server's fault though ENOENT is a client's when the client named the file,
// and an I/O error is the client's when reading a special file the client
// named. Where the handler knows whose path failed it says so
// (on_own_files, ClientPathFailure); elsewhere the errno decides.
#pragma once

#include <exception>
#include <string>

#include "common/errors.h"

namespace qel::http {

// The status a server answers its own failures with, as the server layer
// answers a request body it has no room to keep.
inline constexpr int SERVER_FAILURE_STATUS = 503;
// How soon a client is asked to come back (Retry-After, in seconds) after a
// 503 for the server's own failure, and after one for a server too busy to
// take the request now (every connection or waiting place taken).
inline constexpr int SERVER_FAILURE_RETRY_SECONDS = 10;
inline constexpr int BUSY_RETRY_SECONDS = 5;

// True for a failure of the server's own: memory that could not be had
// (std::bad_alloc, OutOfMemory); an OSError or std::system_error whose errno
// says the system ran out of something or failed underneath (no space or
// quota left, a file-size limit, no memory, no descriptors or buffers, an
// I/O error, a read-only file system, a resource temporarily unavailable:
// is_machine_failure_errno of common/errors.h);
// an HttpFailure only when this process lacked descriptors, memory, buffers
// or a thread for it (a remote server's or the network's failure is not);
// an OwnFilesFailure. False for a ClientPathFailure and everything else. An
// error raised from another (std::throw_with_nested) is judged by that one
// when it is no OSError itself.
bool is_server_failure(const std::exception& e) noexcept;

// True when the process itself lacked memory, descriptors, buffers or a
// thread (std::bad_alloc, OutOfMemory, or errno ENOMEM, EMFILE, ENFILE,
// ENOBUFS, EAGAIN): the server's failure wherever it happened, also on a
// path the client chose.
bool is_resource_shortage(const std::exception& e) noexcept;

// The errno of a failure of a file or of the system (an OSError, a
// std::system_error of the system's codes, or an error raised from one with
// std::throw_with_nested), 0 for any other.
int failure_errno(const std::exception& e) noexcept;

// A failure met on a file or folder of the server's own (its temporary
// folder, its output folder, a spool file): the server's, whatever its errno
// (a temporary folder that is missing or is a file is no fault of the
// request). The kind and message are those of the error it stands for.
class OwnFilesFailure : public OSError {
 public:
  explicit OwnFilesFailure(const std::exception& cause);
  const char* kind() const noexcept override;

 private:
  std::string kind_;
};

// A failure on a path the client chose whose errno alone would make it the
// server's (an I/O error reading /proc/self/mem): the client's. The kind and
// message are those of the error it stands for.
class ClientPathFailure : public OSError {
 public:
  explicit ClientPathFailure(const std::exception& cause);
  const char* kind() const noexcept override;

 private:
  std::string kind_;
};

// Throws `e` again as an OwnFilesFailure when it is a failure of a file
// (failure_errno) that is no server failure yet and that no name the client
// gave could have caused (a name too long for the system, or one that names
// a folder, is the name's: ENAMETOOLONG, EISDIR); returns otherwise.
void throw_as_own_files_failure(const std::exception& e);

// Runs `work`, whose files and folders are all the server's own (an upload
// staged in its temporary folder, an output written to its output folder):
// a failure of a file there is the server's (throw_as_own_files_failure);
// bad input stays the client's.
template <class Work>
auto on_own_files(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    throw_as_own_files_failure(e);
    throw;
  }
}

// Runs `work`, which reads a path the client chose: a failure there whose
// errno alone would make it the server's becomes a ClientPathFailure,
// unless the process itself lacked memory, descriptors or buffers
// (is_resource_shortage); every other error passes as it is (a missing file
// stays a FileNotFound).
template <class Work>
auto on_client_path(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    if (is_server_failure(e) && !is_resource_shortage(e) && failure_errno(e) != 0) throw ClientPathFailure(e);
    throw;
  }
}

}  // namespace qel::http
