/*
 * Runs the migration driver on the whole argument vector inside the program's top-level error
 * handling.
 */
#include "bundle/qel_migrate_command_line.h"

#include "bundle/migrate_driver.h"
#include "common/program_top_level.h"

namespace qel::migrate {

int run_qel_migrate(const std::vector<std::string>& words) {
  return run_top_level([&] { return run_migration(words); });
}

}  // namespace qel::migrate
