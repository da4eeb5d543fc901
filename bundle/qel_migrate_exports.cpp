// The entry by which `qel migrate` runs the migration tool after loading this
// library as the module "qel_migrate" (container/module_entries.h). The
// words start with the tool's own name. A non-zero status leaves as
// ExitRequest, which the qel program turns into its own status; errors are
// reported by the tool's command line first.
#include <string>
#include <vector>

#include "bundle/qel_migrate_command_line.h"
#include "common/errors.h"
#include "container/module_entries.h"

QEL_MODULE_ENTRY int qel_module_main(int count, const char* const* words) {
  std::vector<std::string> argv(words, words + count);
  const int status = qel::migrate::run_qel_migrate(argv);
  if (status != 0) throw qel::ExitRequest{status};
  return 0;
}
