// The qel_migrate program's command line, also run by `qel migrate` through
// the module entry: migrates a folder tree into a mirror tree of containers.
#pragma once

#include <string>
#include <vector>

namespace qel::migrate {

// `words` is the whole argument vector, program name first. Returns 0 after
// a run (also when some files failed; the manifest or the file standard
// output is sent to, found under the source, is left out with a note), 1
// when no file matched or the run stopped on an error ("error: Kind:
// message" on standard error; among them, before any work, a manifest or
// standard output that is a container the run writes; and standard output
// refusing what was printed, found after the whole run; workers the system
// would not start, said after every file's line and the summary), 2 for a
// usage error.
int run_qel_migrate(const std::vector<std::string>& words);

}  // namespace qel::migrate
