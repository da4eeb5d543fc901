// The qel_migrate program: migrates a folder tree into a mirror tree of
// containers. Status 0 after a run (also when some files failed), 1 when no
// file matched or the run stopped on an error, 2 for a usage error.
#include "common/program_top_level.h"
#include "bundle/migrate_driver.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  return qel::run_top_level([&] { return qel::migrate::run_migrate_command_line(words); });
}
