// The qel_desktop program: a thin main over its library.
#include "services/desktop/desktop_command_line.h"

int main(int argc, char** argv) {
  return qel::desktop::run_qel_desktop(std::vector<std::string>(argv + 1, argv + argc));
}
