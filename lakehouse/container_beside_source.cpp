// A source's container beside it: judged when found, made from the held
// file and compared with its table when written.
#include "lakehouse/container_beside_source.h"

#include <sys/stat.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/path_text.h"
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

bool container_holds_table(const std::string& container, const arrow::Table& table) {
  const std::shared_ptr<arrow::Table> back = read_back(container);
  return back && same_table_values(*back, table);
}

ContainerBeside check_container_beside(const HeldSource& source, const std::string& container) {
  // A link or anything but a plain file is nothing tiering wrote.
  struct stat st {};
  if (::lstat(container.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ContainerBeside::other_data;
  std::shared_ptr<arrow::Table> back = read_back(container);
  // Read once for both questions: a data file may be large.
  const std::shared_ptr<arrow::Table> table = read_open_table(source.fd(), source.path());
  if (back && same_table_values(*back, *table)) return ContainerBeside::holds_source_table;
  back.reset();
  if (container_holds_table_csv(container, *table)) return ContainerBeside::holds_source_csv;
  return ContainerBeside::other_data;
}

void discard_container(const std::string& container) {
  remove_quietly(container);
  remove_quietly(sidecar_path(container));
}

std::optional<std::string> discard_found_container(const HeldSource& found) {
  if (std::optional<std::string> change = found.remove_if_unchanged()) return change;
  remove_quietly(sidecar_path(found.path()));
  return std::nullopt;
}

ContainerMadeHere::ContainerMadeHere(const HeldSource& source, const std::string& container,
                                     std::optional<std::int64_t> row_group) {
  // Read once: what is written and what the read-back is compared with are
  // the same table of the same file.
  const std::shared_ptr<arrow::Table> table = read_open_table(source.fd(), source.path());
  bytes_ =
      write_table_container(table, container, row_group, {}, ExistingContainer::Refuse, base_name(source.path())).bytes;
  // Which files this run made, so that whatever is put at their names once
  // they are made is never removed with them.
  std::vector<MadeFiles::File> made;
  for (const std::string& path : {container, sidecar_path(container)}) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) made.push_back(MadeFiles::File{path, st.st_dev, st.st_ino, st.st_size});
  }
  made_ = MadeFiles(std::move(made));
  try {
    holds_source_table_ = container_holds_table(container, *table);
  } catch (...) {
    // No destructor runs for an object whose construction fails.
    discard();
    throw;
  }
}

ContainerMadeHere::~ContainerMadeHere() { discard(); }

bool MadeFiles::intact() const {
  for (const File& made : files_) {
    struct stat st {};
    if (::lstat(made.path.c_str(), &st) != 0 || st.st_dev != made.device || st.st_ino != made.inode ||
        st.st_size != made.size)
      return false;
  }
  return true;
}

void MadeFiles::discard() {
  for (const File& made : files_) {
    struct stat st {};
    if (::lstat(made.path.c_str(), &st) == 0 && st.st_dev == made.device && st.st_ino == made.inode)
      remove_quietly(made.path);
  }
  files_.clear();
}

}  // namespace qel
