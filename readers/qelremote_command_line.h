// The qelremote program: `qelremote URL [PREDICATES]` queries a queryable
// container on an HTTP(S) server with range requests alone and prints the
// schema, up to ten rows and what it cost. Statuses: 0 done, 1 any failure
// ("Kind: message" on standard error; standard output refusing what was
// printed is one), 2 no URL (help printed).
#pragma once

#include <string>
#include <vector>

namespace qel {

// `words` are the arguments after the program name; returns the exit status.
int run_qelremote(const std::vector<std::string>& words);

}  // namespace qel
