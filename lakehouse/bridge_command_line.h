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
// status: 0 done, 2 usage (printed on standard output). Errors of the
// conversions propagate (the program's top level reports them, status 1;
// the verification gate's ExitRequest ends it with status 2).
int parquet_bridge_main(std::vector<std::string> argv);

// The usage text, printed for too few words or an unknown command.
std::string parquet_bridge_usage();

}  // namespace qel
