// The qel_tier program: the S3 cold-tiering agent. Exit status: 0 after a
// single scan (--once) or help; 1 when a scan in single-scan mode or the
// client fails, or standard output is sent to the shared config or
// credentials file (message on standard error), or standard output refused
// what was printed; 2 for a usage error (among them a negative --interval,
// an --older-than that is no duration or lies past 9.2e18 seconds either
// way, an infinity or NaN included, a --now that is no finite number) or
// an encoding refused by the verification gate; in loop mode it runs until
// stopped. A negative --older-than is a threshold every object passes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qel::tier {

// Parses `words` (program name first), calls `after_parse` (the program
// wipes the secret from its arguments there), makes the client and runs one
// scan or the endless loop; returns the exit status.
int run_qel_tier(const std::vector<std::string>& words, const std::function<void()>& after_parse = {});

// Overwrites the value of --secret-key (or of an unambiguous beginning of
// it) in the process's arguments, so that it no longer shows in ps once read.
void wipe_secret_key(int argc, char** argv);

}  // namespace qel::tier
