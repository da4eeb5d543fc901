// The qel_bundle program's command line: create, list, extract and verify,
// each a thin call into the bundle library.
#pragma once

#include <string>
#include <vector>

namespace qel::bundle {

// Parses `words` (the arguments after the program name) and runs the
// subcommand. Returns 0 on success, 1 with "error: Kind: message" on standard
// error for any failure (standard output refusing what was printed too), 2
// after a usage error (already reported on standard error) or an input
// refused by the verification gate.
int run_qel_bundle(const std::vector<std::string>& words);

}  // namespace qel::bundle
