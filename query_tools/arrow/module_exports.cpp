// The entries `qel arrow` finds by name in this module.
#include <cstdint>
#include <string>

#include "query_tools/arrow/arrow_file_writer.h"

extern "C" std::int64_t qel_arrow_write_ipc(const std::string& input, const std::string& output) {
  return qel::write_arrow_file(input, output, qel::ArrowFileFormat::Ipc);
}

extern "C" std::int64_t qel_arrow_write_feather(const std::string& input, const std::string& output) {
  return qel::write_arrow_file(input, output, qel::ArrowFileFormat::Feather);
}
