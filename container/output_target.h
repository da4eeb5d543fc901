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

namespace qel {

// With `must_be_new`, the target must not exist (FileExists at once when
// something holds the name) and commit() never replaces what took the name
// meanwhile: it fails with FileExists and nothing stays.
class OutputTarget {
 public:
  explicit OutputTarget(const std::string& path, bool must_be_new = false);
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
  std::string path_;
  std::unique_ptr<AtomicOutput> atomic_;
  FileWriter direct_;
  int keep_mode_ = -1;  // mode of the file being replaced, if any
  bool must_be_new_ = false;
};

// Input and output naming one file. A kind of its own, outside the
// invalid-value family, so that no handler for corrupt input (decompress
// reports those as "not a valid QEL file") mistakes it for one: it is a usage
// error and ends the command line with status 1.
class SameFileError : public OSError {
 public:
  explicit SameFileError(const std::string& message) : OSError(message) {}
  const char* kind() const noexcept override { return "SameFileError"; }
};

// True when OutputTarget(path) writes through a temporary file beside
// `path` (absent or a regular file, and not standard output): the one place
// that decision is made.
bool written_through_temporary(const std::string& path);

// Writes `data` to `path` through an OutputTarget and commits it.
void write_output_file(const std::string& path, std::string_view data);

// Refuses (SameFileError, "input and output are the same file: '<input>'
// and '<output>'") an output that is the same existing file as one of the
// inputs: same device and inode, so a symbolic or hard link to an input, and
// standard output (/dev/stdout) sent to an input (`>> input`), are caught.
// Standard output sent to a regular file counts as an output whatever the
// outputs are, since what the run prints lands there. Called before anything
// is written, so the input stays as it was. Empty paths and paths not there
// are passed over.
void refuse_outputs_among_inputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

// The same for one input and one output.
void refuse_same_file(const std::string& input, const std::string& output);

}  // namespace qel
