// The parquet_bridge program (statuses in parquet_bridge_command_line.h).
#include "lakehouse/parquet_bridge_command_line.h"

int main(int argc, char** argv) {
  return qel::run_parquet_bridge(std::vector<std::string>(argv, argv + argc));
}
