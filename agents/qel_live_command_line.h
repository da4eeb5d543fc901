// The qel_live command line: `qel_live TABLE_DIR [--batch-lines N]
// [--batch-secs S] [--row-group G]`, reading standard input. Statuses: 0 when
// the input ended or the user interrupted the reading (the last batch sealed,
// the summary printed); 1 when an error ended the run (the table cannot be
// opened or appended to, or standard output is sent to a file of the table;
// a batch that could not be appended is kept in the temporary folder and
// named on standard error; a write past the file-size limit is such a
// failure, SIGXFSZ being ignored), also when standard output refused what
// was printed (the input is read to its end all the same); 2 for a usage
// error.
#pragma once

#include <string>
#include <vector>

namespace qel::agents {

int run_qel_live(const std::vector<std::string>& words);

}  // namespace qel::agents
