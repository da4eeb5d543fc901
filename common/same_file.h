// The one rule for outputs that meet what a run reads: no output takes the
// place of a file the run reads, and no two outputs of a run are one file.
// The rule is about files whose bytes are read back, regular files: a
// terminal, /dev/null, a pipe or a socket given as both input and output
// holds nothing that could be written over (as `cat` judges "input file is
// output file"). Standard output sent to a regular file counts as an output
// of every run, since what the run prints lands there.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/errors.h"

namespace qel {

// Input and output naming one file. A kind of its own, outside the
// invalid-value family, so that no handler for corrupt input (decompress
// reports those as "not a valid QEL file") mistakes it for one: it is a usage
// error and ends the command line with status 1.
class SameFileError : public OSError {
 public:
  explicit SameFileError(const std::string& message) : OSError(message) {}
  const char* kind() const noexcept override { return "SameFileError"; }
};

// Refuses (SameFileError, "input and output are the same file: '<input>'
// and '<output>'") an output that is the same existing regular file as one
// of the inputs: same device and inode, so a symbolic or hard link to an
// input, and standard output (/dev/stdout) sent to an input (`>> input`),
// are caught. Standard output sent to a regular file counts as an output
// ('/dev/stdout') whatever the outputs are. Called before anything is
// written or printed, so the input stays as it was. Empty paths, paths not
// there and files that are no regular files are passed over.
void refuse_outputs_among_inputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

// The same for one input and one output.
void refuse_same_file(const std::string& input, const std::string& output);

// Refuses (SameFileError, "two outputs are the same file: '<a>' and '<b>'")
// two of `outputs`, or one of `outputs` and one of `others`, that are one
// file: the same regular file (device and inode), or, where either is not
// there yet, the same name once symbolic links are followed (`dst/a.csv.qel`
// and `dst/./a.csv.qel`). `others` are not compared among themselves: the
// many outputs of a run that cannot meet each other (the containers of
// distinct files), each looked at once and none kept. Empty paths are passed
// over; so is anything there that is no regular file, and `others` at all
// when `outputs` holds nothing to compare. Standard output is not added: a
// caller whose outputs are never written through it names it
// ('/dev/stdout') among `outputs`.
void refuse_outputs_among_outputs(const std::vector<std::string>& outputs, const std::vector<std::string>& others = {});

// The outputs of one run, and standard output when it is sent to a regular
// file, for a run that walks folders: a file it comes across that is one of
// them is this run's own output, left out of what it reads (as an archiver
// leaves out its own archive), where a file named as an input is refused
// instead (refuse_outputs_among_inputs).
class OwnOutputs {
 public:
  explicit OwnOutputs(const std::vector<std::string>& outputs);

  // True when `path` is the same regular file as one of the outputs.
  bool holds(const std::string& path) const;
  // holds(path), having printed on standard error, when it does, the one
  // line saying the walk leaves it out (own_output_note).
  bool skips(const std::string& path) const;

 private:
  std::vector<struct stat> files_;
};

// The one line saying a walked file is left out: "note: skipping '<path>':
// it is this run's own output" (no line feed).
std::string own_output_note(const std::string& path);

}  // namespace qel
