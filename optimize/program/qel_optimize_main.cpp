// The qel_optimize program: the optimizer's command line with the process's
// words (statuses in qel_optimize_command_line.h).
#include "optimize/qel_optimize_command_line.h"

int main(int argc, char** argv) {
  return qel::optimize::run_qel_optimize(std::vector<std::string>(argv + 1, argv + argc));
}
