// Choosing between an atomic replace and a direct write for one output.
#include "container/output_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/errors.h"
#include "common/standard_output.h"

namespace qel {

OutputTarget::OutputTarget(const std::string& path, bool must_be_new) : path_(path), must_be_new_(must_be_new) {
  open_named(path, must_be_new);
}

OutputTarget::OutputTarget(const OutputPlace& place) : path_(place.path) {
  if (place.fd < 0) {
    open_named(place.path, false);
    return;
  }
  const int fd = ::fcntl(place.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw_os_error(errno, place.path);
  direct_ = FileWriter(fd, place.path);
}

void OutputTarget::open_named(const std::string& path, bool must_be_new) {
  refuse_closed_standard_stream(path);
  struct stat st {};
  if (must_be_new) {
    if (::lstat(path.c_str(), &st) == 0) raise_os_error(EEXIST, path);
    atomic_ = std::make_unique<AtomicOutput>(path);
    return;
  }
  if (const std::optional<int> stream = standard_stream_named(path)) {
    // Renaming a file over the name would take the output away from the
    // stream (or replace a /dev/stdout link), and opening the name anew would
    // truncate what the stream appends to: its own descriptor is used.
    int fd = ::fcntl(*stream, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw_os_error(errno, path);
    direct_ = FileWriter(fd, path);
    return;
  }
  if (written_through_temporary(path)) {
    // Through a symbolic link, dangling or not, the file it leads to is
    // written (and made when absent), as a shell redirection does; the link
    // stays.
    const std::string final_path = link_destination(path);
    if (::stat(final_path.c_str(), &st) == 0) keep_mode_ = static_cast<int>(st.st_mode & 07777);
    atomic_ = std::make_unique<AtomicOutput>(final_path);
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_os_error(errno, path);
  direct_ = FileWriter(fd, path);
}

OutputTarget::~OutputTarget() = default;

void OutputTarget::write(std::string_view data) {
  if (atomic_)
    atomic_->write(data);
  else
    direct_.write(data);
}

void OutputTarget::commit() {
  if (atomic_) {
    if (keep_mode_ >= 0) atomic_->set_mode(static_cast<unsigned>(keep_mode_));
    if (must_be_new_)
      atomic_->commit_new();
    else
      atomic_->commit();
  } else {
    direct_.close();
  }
}

const std::string& OutputTarget::writing_path() const { return atomic_ ? atomic_->temp_path() : path_; }

std::uint64_t OutputTarget::bytes_written() const {
  return atomic_ ? atomic_->bytes_written() : direct_.bytes_written();
}

bool written_through_temporary(const std::string& path) {
  if (standard_stream_named(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

void write_output_file(const std::string& path, std::string_view data) {
  OutputTarget target(path);
  target.write(data);
  target.commit();
}

}  // namespace qel
