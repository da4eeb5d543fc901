// The one rule for outputs that meet what a run reads: no output takes the
// place of a file the run reads, and no two outputs of a run are one file.
// The rule is about files whose bytes are read back, regular files: a
// terminal, /dev/null, a pipe or a socket given as both input and output
// holds nothing that could be written over (as `cat` judges "input file is
// output file"). Standard output sent to a regular file counts as an output
// of every run, since what the run prints lands there.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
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

// What marks a file as this program's own output of one kind: true when
// `head`, the first bytes of a file that is not empty (OWN_OUTPUT_HEAD_BYTES
// at most, all of a shorter file), begins as the program writes that output.
using OutputMark = std::function<bool(std::string_view head)>;

// How many bytes of a file an OutputMark is shown.
inline constexpr std::size_t OWN_OUTPUT_HEAD_BYTES = 4096;

// One output of a run, with what marks a file as written there by this
// program (an earlier run's report or manifest).
struct MarkedOutput {
  std::string path;  // as given; empty for none
  OutputMark mark;
};

// The outputs of one run, and standard output when it is sent to a regular
// file, for a run that walks folders. A file the walk comes across that is
// one of them and holds what this program writes there (an earlier run's
// report, manifest or printed log) is this run's own output, left out of
// what it reads (as an archiver leaves out its own archive) and written
// again. Any other file there that an output names is the user's, and the
// run is refused before it writes over it; a file named as an input is
// refused whatever it holds (refuse_outputs_among_inputs).
class OwnOutputs {
 public:
  // `outputs` with their marks; `printed` marks what the run prints, for the
  // file standard output is sent to.
  OwnOutputs(const std::vector<MarkedOutput>& outputs, OutputMark printed);

  // For a file the walk comes across: false when it is no output of the
  // run. When it is the same regular file as one and holds nothing (a file a
  // redirection just made) or begins as that output's mark says, true,
  // having printed on standard error the one line saying the walk leaves it
  // out (own_output_note). Otherwise SameFileError ("input and output are
  // the same file: '<path>' and '<output>'"), the file untouched; so is a
  // file that cannot be read to tell.
  bool skips(const std::string& path) const;

 private:
  struct Output {
    struct stat file;
    std::string name;
    OutputMark mark;
  };
  std::vector<Output> outputs_;
};

// The one line saying a walked file is left out: "note: skipping '<path>':
// it is this run's own output" (no line feed).
std::string own_output_note(const std::string& path);

}  // namespace qel
