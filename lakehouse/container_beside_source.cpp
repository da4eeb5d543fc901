#include "lakehouse/container_beside_source.h"

#include <sys/stat.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/schema_sidecar.h"

namespace qel {

bool container_holds_source_table(const std::string& source, const std::string& container) {
  std::shared_ptr<arrow::Table> back;
  try {
    back = from_qel_table(container);
  } catch (const Error&) {
    return false;
  }
  return same_table_values(*back, *read_table(source));
}

ContainerBeside check_container_beside(const std::string& source, const std::string& container) {
  // A link or anything but a plain file is nothing tiering wrote.
  struct stat st {};
  if (::lstat(container.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ContainerBeside::other_data;
  if (container_holds_source_table(source, container)) return ContainerBeside::holds_source_table;
  if (container_holds_table_csv(container, *read_table(source))) return ContainerBeside::holds_source_csv;
  return ContainerBeside::other_data;
}

void discard_container(const std::string& container) {
  remove_quietly(container);
  remove_quietly(sidecar_path(container));
}

}  // namespace qel
