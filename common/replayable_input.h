// An input path that a run may open more than once. A regular file gives the
// same bytes at every open; a pipe, a FIFO, /dev/stdin on a pipe or a device
// gives them only once, so such an input is read to its end once into a
// working file without a name (WorkingFile) that every later open reads
// instead.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/working_file.h"

namespace qel {

class ReplayableInput {
 public:
  // `given` is the path as the user named it. A regular file, a folder, or a
  // path that cannot be examined (missing, not permitted) is used as it is,
  // so the later open reports its own error as it always did. Anything else
  // is read to its end now into a WorkingFile in the temporary folder (mode
  // 0600, with no name, so nothing of it stays however the run ends; what
  // judges a file by its name judges given()). The bytes taken in are
  // reported as progress (progress_advance). A copy is a regular file:
  // wrapping it again copies nothing.
  // Errors: OSError naming `given` when it cannot be opened or read; OSError
  // naming the temporary folder (and `given`) when the copy cannot be written
  // in full, a full disk for one; nothing is left behind then.
  explicit ReplayableInput(std::string given);
  ReplayableInput(const ReplayableInput&) = delete;
  ReplayableInput& operator=(const ReplayableInput&) = delete;
  ~ReplayableInput();

  // What to open, as often as needed: `given`, or the copy (reached through
  // its descriptor, "/proc/self/fd/N": judge the kind of file by given()).
  const std::string& path() const { return copy_ ? copy_->path() : given_; }
  // The path as the user named it, for every name a user sees, and for
  // whatever judges a file by its name (its extension).
  const std::string& given() const { return given_; }
  // The last component of `given` ("stdin" for /dev/stdin), as summaries
  // name their input.
  std::string file_name() const;
  bool copied() const { return copy_ != nullptr; }
  // `text` (an error message about work on path()) naming `given` wherever
  // it named the copy, so no user ever sees the scratch file's name.
  std::string name_as_given(std::string_view text) const;

 private:
  std::string given_;
  std::unique_ptr<WorkingFile> copy_;
};

// `text` naming `to` wherever it named `from`, quoted (repr_text) or bare:
// a message about work on a copy, made to name what the user named.
std::string with_path_renamed(std::string_view text, const std::string& from, const std::string& to);

}  // namespace qel
