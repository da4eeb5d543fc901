// The qel_duckdb program: a container as a DuckDB table (statuses in
// qel_duckdb_command_line.h).
#include "readers/qel_duckdb_command_line.h"

int main(int argc, char** argv) {
  return qel::run_qel_duckdb(std::vector<std::string>(argv + 1, argv + argc));
}
