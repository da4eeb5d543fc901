// One of the test process's own descriptors (standard output, standard
// error) sent to a file while an object lives, put back after: for in-process
// tests of what a call does when standard output is a given file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

namespace qel::testing_support {

class RedirectedDescriptor {
 public:
  // `flags` as for open(2) (O_WRONLY | O_TRUNC, O_WRONLY | O_APPEND, ...);
  // the file is made when absent.
  RedirectedDescriptor(int fd, const std::string& path, int flags) : fd_(fd) {
    flush();
    saved_ = ::dup(fd);
    const int file = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0644);
    if (saved_ < 0 || file < 0 || ::dup2(file, fd) < 0) throw std::runtime_error("cannot redirect to " + path);
    ::close(file);
  }
  // Sends `fd` to the open descriptor `to` (a memory file, so that what is
  // written there is kept whatever room TMPDIR has), which stays the caller's.
  RedirectedDescriptor(int fd, int to) : fd_(fd) {
    flush();
    saved_ = ::dup(fd);
    if (saved_ < 0 || ::dup2(to, fd) < 0) throw std::runtime_error("cannot redirect descriptor " + std::to_string(fd));
  }
  RedirectedDescriptor(const RedirectedDescriptor&) = delete;
  RedirectedDescriptor& operator=(const RedirectedDescriptor&) = delete;
  ~RedirectedDescriptor() {
    flush();
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  static void flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
  }

  int fd_;
  int saved_ = -1;
};

}  // namespace qel::testing_support
