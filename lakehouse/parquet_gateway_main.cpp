// The parquet_gateway program (see gateway_command_line.h).
// Exit status: 0 done (tier, or serve stopped by SIGINT/SIGTERM); 1 a
// failure, reported on standard error; 2 usage.
#include <string>
#include <vector>

#include "common/program_top_level.h"
#include "lakehouse/gateway_command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return qel::run_top_level([&] { return qel::parquet_gateway_main(args); });
}
