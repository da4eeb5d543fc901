// The qel_optimize program's command line, shared by `qel optimize` (through
// the module entry qel_module_main). Words are read by
// position, never by an option parser:
//   compress   IN OUT [--bound F]   column file -> .qelo (F > 0: bounded mode;
//                                   0, negative or nan: lossless)
//   decompress IN OUT               .qelo -> NPY (OUT ends ".npy") or text
//   verify     IN                   decode and check the SHA-256 trailer
// "--bound" may stand anywhere; the word after its first occurrence is the
// bound. An output word that could never be written (its folder missing or
// not a folder, or itself a folder) is refused before the work, and so is
// an output that is the input or standard output sent to the input
// (SameFileError); a missing output word is noticed only after the work is
// done.
//
// Exit statuses: 0 success or help without words; 1 help after an unknown
// subcommand, or standard output refusing what was printed (run_top_level).
// Every failure leaves as an error (the caller prints
// "error: Kind: message" and ends with status 1); nothing is written then.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qel::optimize {

extern const char* const HELP_TEXT;

// The words after the program name (or after "optimize"); errors pass out.
int run_optimizer(const std::vector<std::string>& words, std::ostream& out);

// The program: run_optimizer on standard output, errors reported as
// "error: Kind: message" with status 1.
int run_qel_optimize(const std::vector<std::string>& words);

}  // namespace qel::optimize
