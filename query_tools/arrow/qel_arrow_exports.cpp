// The entries `qel arrow` finds by name when it loads this library as the
// module "qel_arrow" (container/module_entries.h).
#include <cstdint>
#include <string>

#include "container/module_entries.h"
#include "query_tools/arrow/arrow_file_writer.h"

QEL_MODULE_ENTRY std::int64_t qel_arrow_write_ipc(const std::string& input, const std::string& output,
                                                  qel::Stats& stats) {
  return qel::write_arrow_file(input, output, qel::ArrowFileFormat::Ipc, stats);
}

QEL_MODULE_ENTRY std::int64_t qel_arrow_write_feather(const std::string& input, const std::string& output,
                                                      qel::Stats& stats) {
  return qel::write_arrow_file(input, output, qel::ArrowFileFormat::Feather, stats);
}
