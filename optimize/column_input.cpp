/*
 * Reads a whole file into an integer column, choosing the parser from the path's exact ending,
 * with raw bytes as the fallback.
 */
#include "optimize/column_input.h"

#include "common/file_io.h"
#include "optimize/npy_format.h"
#include "optimize/numeric_text.h"

namespace qel::optimize {

Column _load(const std::string& path) {
  const std::string bytes = read_file(path);
  if (path.ends_with(".npy")) return read_npy(bytes);
  if (path.ends_with(".csv") || path.ends_with(".txt")) return parse_numeric_text(bytes);
  Column column(bytes.size());
  // Each byte goes through unsigned char, so 0xFF becomes 255 rather than -1.
  for (std::size_t i = 0; i < bytes.size(); ++i) column[i] = static_cast<unsigned char>(bytes[i]);
  return column;
}

}  // namespace qel::optimize
