// The qel_desktop program: the local web page and its API (statuses in
// qel_desktop_command_line.h).
#include "services/desktop/qel_desktop_command_line.h"

int main(int argc, char** argv) {
  return qel::desktop::run_qel_desktop(std::vector<std::string>(argv + 1, argv + argc));
}
