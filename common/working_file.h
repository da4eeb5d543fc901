// A working file of a run: a temporary file that holds no output (deferred
// rows, a copy of an input that can be read only once, a spool, a trial's or
// a decoding's scratch), which no way of ending the run can leave behind.
//
// It has no name in any folder for its whole life: it is made without one
// (O_TMPFILE), or, on a file system that cannot, under a fresh name removed
// as soon as it is open. So a run ended by any signal, SIGKILL included, or
// by a power cut leaves nothing of it. Code that takes a path reaches it
// through path(), "/proc/self/fd/N", while the object lives; a writer asked
// to replace that path (compress, decompress, write_file_atomic, an
// OutputTarget) fills the file in place.
//
// Only where /proc is not mounted can a file without a name not be opened by
// a path: the working file is then a TempFile, named in its folder, removed
// on every ending a program can catch (interrupts.h) and by a later run after
// any other.
#pragma once

#include <memory>
#include <string>

#include "common/file_io.h"

namespace qel {

class WorkingFile {
 public:
  // A new empty file, mode 0600, in `dir` (the system's temporary folder
  // when empty). OSError naming the folder when it cannot be made there (a
  // missing folder, no permission, no room for one more file).
  explicit WorkingFile(const std::string& dir = "");
  WorkingFile(const WorkingFile&) = delete;
  WorkingFile& operator=(const WorkingFile&) = delete;
  ~WorkingFile();

  // A path that opens this very file, for reading and writing, while the
  // object lives. Never shown to a user: messages name folder() instead.
  const std::string& path() const { return path_; }
  // The folder the file's bytes take room in, for messages about it.
  const std::string& folder() const { return folder_; }
  // The file, open for reading and writing, for pread() and pwrite(); it
  // stays the object's (never close it).
  int fd() const { return fd_; }
  // A writer appending to the file, whose failures name folder(): a full
  // disk is "[Errno 28] No space left on device: '<folder>'".
  FileWriter writer();
  // Gives the bytes a name of their own for good, for work kept for the
  // user when the run fails: a new file in `dir` named
  // "<prefix><ten letters or digits><suffix>", mode 0600, and returns its
  // path. The working file itself goes as always. OSError when no such file
  // can be made.
  std::string keep(const std::string& dir, const std::string& prefix, const std::string& suffix);

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<TempFile> named_;  // where /proc is not mounted
};

}  // namespace qel
