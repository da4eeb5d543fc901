// The qel_doctor command line: `qel_doctor scan PATH [--sample-mb N]
// [--max-files N] [--rate-storage R] [--report FILE]`. Statuses: 0 when the
// scan finished (also for a missing folder; the report or the file standard
// output is sent to, found in the folder, is left out with a note), 1 when an
// error ended it (an input file or temporary file that cannot be read or
// written, a report that cannot be written; one whose folder is missing or
// not a folder is refused before the scan; standard output refusing what
// was printed), 2 for a usage error.
#pragma once

#include <string>
#include <vector>

namespace qel::reports {

// Runs one command line (the words after the program name) and returns the
// exit status. Never throws, except an interruption, which passes.
int run_qel_doctor(const std::vector<std::string>& words);

}  // namespace qel::reports
