// A user's file that a run reads and then removes, replaces or calls
// lossless, held open from before its first read: what the run then does
// to its name it does only while the name is still that file, unchanged
// since it was held (by the trust rule, file_trust.h: the same device and
// inode, the same size, no write since).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/file_trust.h"

namespace qel {

class HeldSource {
 public:
  // The regular file at `path`, opened for reading without waiting
  // (open_regular_file: a folder EISDIR, a FIFO or a device EINVAL, each an
  // OSError naming `path`). A state written within its file system's
  // timestamp step is waited for first, in place (a tenth of a second on a
  // local file system that keeps nanoseconds, at most two of the longest
  // steps), so that any write made once it is held moves its state; a file
  // that never settles meanwhile is held as it is, and change() then finds
  // it still being written.
  explicit HeldSource(std::string path);
  HeldSource(const HeldSource&) = delete;
  HeldSource& operator=(const HeldSource&) = delete;
  ~HeldSource();

  const std::string& path() const { return path_; }
  // The file held, open for reading (its offset is the caller's); -1 once
  // let go of (let_go_of_descriptor).
  int fd() const { return fd_; }
  // Its size when it was held.
  std::uint64_t size() const { return state_.stamp.size; }

  // What became of the file since it was held, as words that follow its
  // name ("was replaced by another file", "was cut short from 6,149,088 to
  // 1,000,000 bytes", "was written to"); nothing while `path` still names
  // that file and the state it was held in still stands.
  std::optional<std::string> change() const;

  // Removes `path` when change() finds nothing, and returns nothing; else
  // keeps it and returns the change. The name is moved aside first, in one
  // step (to a hidden name beside it, ".NAME.<ten letters>~qelremoving"),
  // and what it held then is removed only when it is the file held, of its
  // size: a file renamed over the name after the last look is put back
  // (never over a file that took the name meanwhile; then it stays under
  // the hidden name, which the change says). Only a write in place in the
  // instant between the last look and the move can slip through. OSError
  // when the move or the removal fails for another reason than the name
  // being gone (the file then stays at its name). A run killed between the
  // move and the removal leaves the file under the hidden name.
  std::optional<std::string> remove_if_unchanged() const;

  // Closes the descriptor and keeps the state the file was held in, for a
  // run that holds many files to its end and may not keep one descriptor
  // open for each (a table of thousands of data files). change() then
  // judges the file the name leads to by that state alone: which file it
  // is, its size and its change time. Another file put at the name once the
  // held one is gone may take its inode number, but not its change time:
  // it is made after the hold began, the held state lies a step before it.
  void let_go_of_descriptor();

 private:
  std::string path_;
  int fd_ = -1;
  CheckedState state_;
};

// The words of a change: "'PATH' CHANGE" (repr_text of the path).
std::string changed_file_text(const std::string& path, const std::string& change);

}  // namespace qel
