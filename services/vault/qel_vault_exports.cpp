// The entry `qel vault` finds by name when it loads this library as the
// module "qel_vault" (container/module_entries.h): the words after "vault".
#include <string>
#include <vector>

#include "container/module_entries.h"
#include "services/vault/qel_vault_command_line.h"

QEL_MODULE_ENTRY int qel_module_cli(int count, const char* const* words) {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) list.emplace_back(words[i]);
  return qel::vault::run_qel_vault(list);
}
