// Where every output a user names goes (the pipeline's, and the files the
// tools above it write). A target that is absent or a regular file is written
// through a temporary file beside it (unnamed where the file system allows)
// and put in place only on commit(), so a failure at any point leaves the
// user's file as it was; a target that is the process's standard output
// (/dev/stdout, /dev/fd/1, or the file standard output was sent to) is
// written through standard output itself, at its position, never replaced;
// standard error is handled the same way; any other target (a FIFO, a
// device) is written directly. A symbolic link is written through: the file
// it leads to is replaced or made, the link stays. A target naming standard
// output or error while that descriptor was closed when the program started
// is refused (OSError, see refuse_closed_standard_stream).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/same_file.h"  // SameFileError and the same-file checks callers reach through here

namespace qel {

// Where a writer's output goes: the file at `path` (an OutputTarget of it),
// or, with `fd` set, that descriptor of the caller's (a pipe, say), written
// directly at its position and left open, `path` then only naming it in
// messages: no path, and no /proc, is needed to reach it.
struct OutputPlace {
  std::string path;
  int fd = -1;
};

// With `must_be_new`, the target must not exist (FileExists at once when
// something holds the name) and commit() never replaces what took the name
// meanwhile: it fails with FileExists and nothing stays.
class OutputTarget {
 public:
  explicit OutputTarget(const std::string& path, bool must_be_new = false);
  // A place as said above; a descriptor is a direct target (a duplicate of
  // it is written and closed by commit()).
  explicit OutputTarget(const OutputPlace& place);
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;
  ~OutputTarget();

  void write(std::string_view data);
  // Puts the written bytes under the final name (a replaced file keeps its
  // mode, a new one gets 0666 less the umask); without it nothing stays.
  void commit();

  // True when bytes go straight to the target and cannot be taken back.
  bool is_direct() const { return !atomic_; }
  // The file being written: the temporary file (a /proc/self/fd link while
  // it has no name), or the target itself.
  const std::string& writing_path() const;
  std::uint64_t bytes_written() const;

 private:
  // The target named by `path`, by the rules above.
  void open_named(const std::string& path, bool must_be_new);

  std::string path_;
  std::unique_ptr<AtomicOutput> atomic_;
  FileWriter direct_;
  int keep_mode_ = -1;  // mode of the file being replaced, if any
  bool must_be_new_ = false;
};

// True when OutputTarget(path) writes through a temporary file beside
// `path` (absent or a regular file, and not standard output): the one place
// that decision is made.
bool written_through_temporary(const std::string& path);

// Writes `data` to `path` through an OutputTarget and commits it.
void write_output_file(const std::string& path, std::string_view data);

}  // namespace qel
