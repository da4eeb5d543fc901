#include "lakehouse/container_beside_source.h"

#include <sys/stat.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/schema_sidecar.h"

namespace qel {
namespace {

// The container's table read back through its sidecar; null when the
// read-back fails.
std::shared_ptr<arrow::Table> read_back(const std::string& container) {
  try {
    return from_qel_table(container);
  } catch (const Error&) {
    return nullptr;
  }
}

}  // namespace

bool container_holds_source_table(const std::string& source, const std::string& container) {
  const std::shared_ptr<arrow::Table> back = read_back(container);
  return back && same_table_values(*back, *read_table(source));
}

ContainerBeside check_container_beside(const std::string& source, const std::string& container) {
  // A link or anything but a plain file is nothing tiering wrote.
  struct stat st {};
  if (::lstat(container.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ContainerBeside::other_data;
  std::shared_ptr<arrow::Table> back = read_back(container);
  // Read once for both questions: a data file may be large.
  const std::shared_ptr<arrow::Table> table = read_table(source);
  if (back && same_table_values(*back, *table)) return ContainerBeside::holds_source_table;
  back.reset();
  if (container_holds_table_csv(container, *table)) return ContainerBeside::holds_source_csv;
  return ContainerBeside::other_data;
}

void discard_container(const std::string& container) {
  remove_quietly(container);
  remove_quietly(sidecar_path(container));
}

}  // namespace qel
