// The delta_qel program: Delta Lake data-file tiering, rehydration and
// listing (statuses in delta_qel_command_line.h).
#include "agents/delta_qel_command_line.h"

int main(int argc, char** argv) {
  return qel::delta::run_delta_qel(std::vector<std::string>(argv, argv + argc));
}
