// The qel_doctor command line: `qel_doctor scan PATH [--sample-mb N]
// [--max-files N] [--rate-storage R] [--report FILE]`. Statuses: 0 when the
// scan finished (also for an empty folder, and for a regular file given as
// PATH, measured alone; the report or the file standard output is sent to,
// found in the folder empty or holding an earlier scan's page or printout,
// is left out with a note), 1 when an error ended it (an input file or
// temporary file that cannot be read or written, a report that cannot be
// written; one whose folder is missing or not a folder is refused before
// the scan; a PATH not there, a folder that cannot be listed, a FIFO or a
// device, and the report or standard output sent to the PATH or to any
// other file of the folder (SameFileError), refused before anything is
// read; standard output refusing what was printed), 2 for a usage error.
#pragma once

#include <string>
#include <vector>

namespace qel::reports {

// Runs one command line (the words after the program name) and returns the
// exit status. Never throws, except an interruption, which passes.
int run_qel_doctor(const std::vector<std::string>& words);

}  // namespace qel::reports
