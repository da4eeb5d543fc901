// The qel_bundle program's command line: create, list, extract and verify,
// each a thin call into the bundle library.
#pragma once

#include <string>
#include <vector>

namespace qel::bundle {

// Parses `words` (the arguments after the program name) and runs the
// subcommand. Returns 0, or 2 after a usage error (already reported on
// standard error); errors of the operations travel to the caller, and the
// verification gate's refusal as ExitRequest{2}.
int run_bundle_command_line(const std::vector<std::string>& words);

}  // namespace qel::bundle
