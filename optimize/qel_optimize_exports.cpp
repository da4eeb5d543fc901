// The entry `qel optimize` finds by name when it loads this library as the
// module "qel_optimize" (container/module_entries.h): the words after
// "optimize".
#include <iostream>
#include <string>
#include <vector>

#include "container/module_entries.h"
#include "optimize/qel_optimize_command_line.h"

QEL_MODULE_ENTRY int qel_module_main(int count, const char* const* words) {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) list.emplace_back(words[i]);
  const int status = qel::optimize::run_optimizer(list, std::cout);
  std::cout.flush();
  return status;
}
