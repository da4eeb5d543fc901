// The parquet_gateway program (statuses in parquet_gateway_command_line.h).
#include "lakehouse/parquet_gateway_command_line.h"

int main(int argc, char** argv) {
  return qel::run_parquet_gateway(std::vector<std::string>(argv, argv + argc));
}
