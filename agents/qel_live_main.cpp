// The qel_live program: hands its arguments to the live ingestion's command
// line and exits with the status it decides.
#include "agents/live_command_line.h"

int main(int argc, char** argv) {
  return qel::agents::run_qel_live(std::vector<std::string>(argv + 1, argv + argc));
}
