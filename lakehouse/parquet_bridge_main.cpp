// The parquet_bridge program (see bridge_command_line.h).
// Exit status: 0 done; 1 an error, reported on standard error; 2 usage, or
// an encoding refused by the verification gate.
#include <string>
#include <vector>

#include "common/program_top_level.h"
#include "lakehouse/bridge_command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return qel::run_top_level([&] { return qel::parquet_bridge_main(args); });
}
