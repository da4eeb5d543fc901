// The qel_live program: live ingestion of standard input into a table
// (statuses in qel_live_command_line.h).
#include "agents/qel_live_command_line.h"

int main(int argc, char** argv) {
  return qel::agents::run_qel_live(std::vector<std::string>(argv + 1, argv + argc));
}
