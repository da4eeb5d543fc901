// The qel command line as a function: parse, dispatch, and turn errors and
// exit requests into the program's status. main() only forwards argv.
#pragma once

#include <string>
#include <vector>

namespace qel::cli {

// Runs one command line (the words after the program name) and returns the
// process exit status (the root README lists them; standard output refusing
// what was printed is status 1). Never throws.
int run_qel(const std::vector<std::string>& words);

}  // namespace qel::cli
