// The standard descriptors: placeholders for closed ones, which path names
// one, and the messages kept off an output that is one.
#include "common/standard_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <string>

#include "common/errors.h"

namespace qel {
namespace {

std::atomic<bool> g_was_closed[3] = {false, false, false};

// Something on the descriptor's number that acts as if it were still closed
// and that no path but the descriptor's own can name. Standard input gets a
// path-only reference to an unconnected socket: reading it fails as on the
// closed descriptor ("Bad file descriptor"), and so does opening /dev/stdin
// ("No such device or address"), where an empty file would read as an empty
// input. Standard output and error get an empty memory file sealed against
// writing: a write fails without a SIGPIPE, as it did on the closed
// descriptor. Close-on-exec, so a program started from here finds the
// descriptor closed as this one did.
int placeholder_for(int fd) {
  if (fd == STDIN_FILENO) {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int path_only = ::open(("/proc/self/fd/" + std::to_string(socket)).c_str(), O_PATH | O_CLOEXEC);
    if (path_only < 0) return socket;
    ::close(socket);
    return path_only;
  }
  const int file = ::memfd_create("qel-closed-standard-stream", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (file >= 0 && ::fcntl(file, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0)
    return file;
  if (file >= 0) ::close(file);
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

void hold_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so the lowest free number, the
    // one the placeholder gets, is normally `fd` itself.
    const int placeholder = placeholder_for(fd);
    if (placeholder < 0) continue;
    if (placeholder != fd) {
      const bool moved = ::dup3(placeholder, fd, O_CLOEXEC) == fd;
      ::close(placeholder);
      if (!moved) continue;
    }
    g_was_closed[fd] = true;
  }
}

bool standard_descriptor_was_closed(int fd) { return fd >= 0 && fd <= STDERR_FILENO && g_was_closed[fd]; }

std::optional<int> standard_stream_named(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return std::nullopt;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream {};
    if (::fstat(fd, &stream) == 0 && same_file(stream, target)) return fd;
  }
  return std::nullopt;
}

bool names_standard_output(const std::string& path) { return standard_stream_named(path) == STDOUT_FILENO; }

void refuse_closed_standard_stream(const std::string& path) {
  const std::optional<int> fd = standard_stream_named(path);
  if (!fd || !standard_descriptor_was_closed(*fd)) return;
  const char* stream = *fd == STDOUT_FILENO ? "standard output" : "standard error";
  throw OSError(os_error_text(EBADF, path) + " (" + stream + " is closed)", EBADF);
}

MessagesOffOutputs::MessagesOffOutputs(const std::vector<std::string>& outputs) {
  bool output_named = false, error_named = false;
  for (const std::string& path : outputs) {
    const std::optional<int> fd = standard_stream_named(path);
    output_named = output_named || fd == STDOUT_FILENO;
    error_named = error_named || fd == STDERR_FILENO;
  }
  // With both taken by outputs there is nowhere else to print.
  if (output_named == error_named) return;
  // What is already printed stays ahead of the output.
  std::cout.flush();
  std::cerr.flush();
  moved_ = output_named ? static_cast<std::ostream*>(&std::cout) : &std::cerr;
  saved_ = moved_->rdbuf((output_named ? static_cast<std::ostream&>(std::cerr) : std::cout).rdbuf());
}

MessagesOffOutputs::~MessagesOffOutputs() {
  if (!moved_) return;
  try {
    moved_->flush();
  } catch (...) {
  }
  moved_->rdbuf(saved_);
}

}  // namespace qel
