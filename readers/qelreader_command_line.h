// The qelreader program: `qelreader FILE` prints the container's schema on
// one line. Any failure (standard output sent to FILE among them, refused
// before anything is printed, and standard output refusing the line) ends it
// with "Kind: message" on standard error and status 1.
#pragma once

#include <string>
#include <vector>

namespace qel {

// `words` are the arguments after the program name; returns the exit status.
int run_qelreader(const std::vector<std::string>& words);

}  // namespace qel
