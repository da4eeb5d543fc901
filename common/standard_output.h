// The standard descriptors as outputs: an output path that names the
// process's standard output or standard error, keeping the messages off such
// an output, and descriptors 0-2 that were closed when the program started.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace qel {

// Puts a placeholder on each of descriptors 0-2 that is closed, so that no
// file the program opens later takes its number (a closed standard output
// would otherwise become the first file opened, and /dev/stdout would name
// that file). The placeholders behave as the closed descriptors did: reading
// standard input fails, and so does opening /dev/stdin; writing to standard
// output or error fails (the messages are lost, as they were), and no path
// but the descriptor's own names them. Called once when a program starts
// (run_top_level), before anything is opened; later calls change nothing.
void hold_standard_descriptors();

// True when descriptor `fd` (0, 1 or 2) was closed when the program started
// and holds a placeholder since.
bool standard_descriptor_was_closed(int fd);

// STDOUT_FILENO or STDERR_FILENO when `path` and that descriptor of this
// process are the same file (device and inode: /dev/stdout, /dev/fd/2, or any
// path to the file or pipe the descriptor is); standard output first when
// both are. Absent when neither matches or either cannot be examined (a path
// not there, the descriptor closed) and for an empty path. Never throws.
std::optional<int> standard_stream_named(const std::string& path);

// standard_stream_named(path) is standard output.
bool names_standard_output(const std::string& path);

// Refuses an output path that names standard output or standard error while
// that descriptor was closed when the program started: nothing could receive
// the output. OSError EBADF, one line naming the path and the stream.
void refuse_closed_standard_stream(const std::string& path);

// While it lives, what the program prints (summaries, progress notes, every
// message) stays off the outputs it was given: when one of them names
// standard output, std::cout writes to standard error; when one names
// standard error (and none standard output), std::cerr writes to standard
// output; otherwise, and when outputs name both, it does nothing. A command
// line makes one right after parsing, for all of its output paths, before
// anything is printed. The output's own bytes never pass through std::cout
// or std::cerr, so they are not moved. Restores both when it goes away.
class MessagesOffOutputs {
 public:
  explicit MessagesOffOutputs(const std::vector<std::string>& outputs);
  MessagesOffOutputs(const MessagesOffOutputs&) = delete;
  MessagesOffOutputs& operator=(const MessagesOffOutputs&) = delete;
  ~MessagesOffOutputs();

  bool active() const { return moved_ != nullptr; }

 private:
  std::ostream* moved_ = nullptr;  // the stream sent to the other descriptor
  std::streambuf* saved_ = nullptr;
};

}  // namespace qel
