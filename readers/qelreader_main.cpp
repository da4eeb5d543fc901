// The qelreader program: prints a container's schema (statuses in
// qelreader_command_line.h).
#include "readers/qelreader_command_line.h"

int main(int argc, char** argv) {
  return qel::run_qelreader(std::vector<std::string>(argv + 1, argv + argc));
}
