// Test support: anonymous files in memory, for what a test captures (a
// child's output, its own standard error): nothing lands in any folder, and a
// full TMPDIR refuses none of it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qel::testing_support {

// A descriptor of an anonymous file in memory: what a child writes to it
// lands in no folder, and a full TMPDIR cannot refuse it.
inline int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    throw std::runtime_error(std::string("memfd_create: ") + std::strerror(error));
  }
  return fd;
}

// Every byte of a file open at `fd`, read from its start.
inline std::string whole_file_at(int fd) {
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace qel::testing_support
