// A source's container beside it: judged when found, made from the held
// file and compared with its table when written.
#include "lakehouse/container_beside_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/path_text.h"
#include "common/regular_file_open.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/schema_sidecar.h"

namespace qel {
namespace {

// The container's table read back through its sidecar; null when the
// read-back refuses it. A failure of the machine (no memory, descriptors or
// room for the decoded text) says nothing of the container: it passes out.
std::shared_ptr<arrow::Table> read_back(const std::function<std::shared_ptr<arrow::Table>()>& read) {
  try {
    return read();
  } catch (const Error& e) {
    if (is_machine_failure(e)) throw;
    return nullptr;
  }
}

std::shared_ptr<arrow::Table> read_back(const std::string& container) {
  return read_back([&] { return from_qel_table(container); });
}

// Whether the container this run made (`made`, still at its name) reads
// back as `table` through the sidecar text it was written with, which has
// no name yet: nothing else reads the container as a table before it
// passes. One no longer at its name holds nothing this run can vouch for.
bool made_container_holds_table(const MadeFiles::File& made, const std::string& sidecar_text,
                                const arrow::Table& table) {
  struct stat st {};
  struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } opened{open_regular_file(made.path, st)};
  if (st.st_dev != made.device || st.st_ino != made.inode) return false;
  const std::shared_ptr<arrow::Table> back = read_back([&] {
    return from_qel_table(OpenedContainer{made.path, opened.fd, sidecar_text});
  });
  return back && same_table_values(*back, table);
}

// The file just made at `path`, as it is now; nothing when it is not there.
std::optional<MadeFiles::File> made_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return MadeFiles::File{path, st.st_dev, st.st_ino, st.st_size};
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
  // The sidecar takes its name only once the container has passed: until
  // then the container stands alone, and a gateway serving the folder
  // serves the source beside it, never a table the check may yet refuse.
  TableContainer written = write_table_container(table, container, row_group, {}, ExistingContainer::Refuse,
                                                 base_name(source.path()), SidecarPlacement::once_checked);
  bytes_ = written.bytes;
  // Which files this run made, so that whatever is put at their names once
  // they are made is never removed with them.
  std::vector<MadeFiles::File> made;
  if (std::optional<MadeFiles::File> file = made_file(container)) made.push_back(*file);
  made_ = MadeFiles(made);
  try {
    holds_source_table_ = !made.empty() && made_container_holds_table(made.front(), written.sidecar_text, *table);
    if (!holds_source_table_) return;
    written.place_sidecar();
    // One gone at once leaves the pair not intact: no source goes on it.
    made.push_back(made_file(written.sidecar).value_or(MadeFiles::File{written.sidecar, 0, 0, -1}));
    made_ = MadeFiles(std::move(made));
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
