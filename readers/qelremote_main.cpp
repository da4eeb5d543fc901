// The qelremote program: queries a container on an HTTP(S) server with
// range requests alone (statuses in qelremote_command_line.h).
#include "readers/qelremote_command_line.h"

int main(int argc, char** argv) {
  return qel::run_qelremote(std::vector<std::string>(argv + 1, argv + argc));
}
