// The parquet_bridge command line:
//   parquet_bridge to SOURCE [CONTAINER] [--cluster-by a,b]
//   parquet_bridge from CONTAINER [CSV]
// Words are read by position; "--cluster-by" with a value after it may
// stand anywhere after the source.
#pragma once

#include <string>
#include <vector>

namespace qel {

// Takes the whole argument vector (program name first) and returns the exit
// status: 0 done; 1 an error (message on standard error; an output whose
// folder is missing or not a folder is one, an output that is the input or
// its sidecar, and standard output sent to the sidecar `to` writes, all
// refused before any work; standard output refusing what was printed); 2
// usage (printed on standard output), or an encoding refused by the
// verification gate.
int run_parquet_bridge(const std::vector<std::string>& words);

// The usage text, printed for too few words or an unknown command.
std::string parquet_bridge_usage();

}  // namespace qel
