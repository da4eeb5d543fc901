// The entry by which `qel migrate` runs the migration tool after loading this
// library as the module "qel_migrate" (container/module_entries.h). The words start with
// the tool's own name. A non-zero status leaves as ExitRequest, which the qel
// program turns into its own status; errors are reported here first.
#include <string>
#include <vector>

#include "common/program_top_level.h"
#include "bundle/migrate_driver.h"
#include "common/errors.h"
#include "container/module_entries.h"

QEL_MODULE_ENTRY int qel_module_main(int count, const char* const* words) {
  std::vector<std::string> argv(words, words + count);
  const int status = qel::run_top_level([&] { return qel::migrate::run_migrate_command_line(argv); });
  if (status != 0) throw qel::ExitRequest{status};
  return 0;
}
