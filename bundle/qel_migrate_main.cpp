// The qel_migrate program: migrates a folder tree into a mirror tree of
// containers (statuses in qel_migrate_command_line.h).
#include "bundle/qel_migrate_command_line.h"

int main(int argc, char** argv) {
  return qel::migrate::run_qel_migrate(std::vector<std::string>(argv, argv + argc));
}
