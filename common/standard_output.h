// An output path that names the process's own standard output, and keeping
// the messages off it: when the output is standard output, standard output
// must hold the output's bytes and nothing else.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qel {

// True when `path` and this process's standard output are the same file
// (device and inode: /dev/stdout, /dev/fd/1, or any path to the file or pipe
// standard output is). False when either cannot be examined (a path not
// there, standard output closed) and for an empty path. Never throws.
bool names_standard_output(const std::string& path);

// While it lives, what the program prints on std::cout (summaries, progress
// notes, every message) goes to standard error instead, when one of the
// `outputs` it was given names standard output; otherwise it does nothing.
// A command line makes one right after parsing, for all of its output paths,
// before anything is printed. The output's own bytes never pass through
// std::cout, so they are not moved. Restores std::cout when it goes away.
class MessagesToStandardError {
 public:
  explicit MessagesToStandardError(const std::vector<std::string>& outputs);
  MessagesToStandardError(const MessagesToStandardError&) = delete;
  MessagesToStandardError& operator=(const MessagesToStandardError&) = delete;
  ~MessagesToStandardError();

  bool active() const { return saved_ != nullptr; }

 private:
  std::streambuf* saved_ = nullptr;
};

}  // namespace qel
