// The qel_attest command line: `qel_attest TABLE_DIR [--deep] [--report FILE]
// [--timestamp]`. Prints every layer's outcome, the root hash and the verdict;
// optionally writes the HTML page and gets an RFC 3161 token for the root hash
// (FILE.tsr, or attestation.tsr without a page). Statuses: 0 when every check
// that ran verified, 1 when one failed or an error ended the run (no table in
// the folder, an unreadable manifest or segment, a page that cannot be written;
// one whose folder is missing or not a folder is refused before the table is
// read, a page or token that is a file of the table, or standard output sent to
// one, before anything is printed or written; standard output refusing what was
// printed), 2 for a usage error. The time stamp never changes the status: its
// failure is one "timestamp FAILED (...)" line.
#pragma once

#include <string>
#include <vector>

namespace qel::reports {

// `default_tsa` is the authority's URL (the program's build setting).
int run_qel_attest(const std::vector<std::string>& words, const std::string& default_tsa);

}  // namespace qel::reports
