#include "optimize/column_input.h"

#include "common/file_io.h"
#include "optimize/npy_format.h"
#include "optimize/numeric_text.h"

namespace qel::optimize {
namespace {

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Column _load(const std::string& path) {
  const std::string bytes = read_file(path);
  if (ends_with(path, ".npy")) return read_npy(bytes);
  if (ends_with(path, ".csv") || ends_with(path, ".txt")) return parse_numeric_text(bytes);
  Column column(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) column[i] = static_cast<unsigned char>(bytes[i]);
  return column;
}

}  // namespace qel::optimize
