// The qel program: its words to the command line (qel_command_line.h), its
// status back.
#include "cli/qel_command_line.h"

int main(int argc, char** argv) {
  return qel::cli::run_qel(std::vector<std::string>(argv + 1, argv + argc));
}
