// Choosing between an atomic replace and a direct write for one output.
#include "container/output_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/standard_output.h"

namespace qel {

OutputTarget::OutputTarget(const std::string& path, bool must_be_new) : path_(path), must_be_new_(must_be_new) {
  struct stat st {};
  if (must_be_new) {
    if (::lstat(path.c_str(), &st) == 0) raise_os_error(EEXIST, path);
    atomic_ = std::make_unique<AtomicOutput>(path);
    return;
  }
  if (names_standard_output(path)) {
    // Renaming a file over the name would take the output away from standard
    // output (or replace a /dev/stdout link), and opening the name anew would
    // truncate what standard output appends to: its own descriptor is used.
    int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw os_error(errno, path);
    direct_ = FileWriter(fd, path);
    return;
  }
  if (written_through_temporary(path)) {
    const bool exists = ::stat(path.c_str(), &st) == 0;
    std::string final_path = path;
    struct stat lst {};
    // Writing through a symbolic link replaces the file it points to, not the link.
    if (exists && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      final_path = std::filesystem::canonical(path).string();
    if (exists) keep_mode_ = static_cast<int>(st.st_mode & 07777);
    atomic_ = std::make_unique<AtomicOutput>(final_path);
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw os_error(errno, path);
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
  if (names_standard_output(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

void write_output_file(const std::string& path, std::string_view data) {
  OutputTarget target(path);
  target.write(data);
  target.commit();
}

void refuse_same_file(const std::string& input, const std::string& output) {
  struct stat a {}, b {};
  if (::stat(input.c_str(), &a) != 0 || ::stat(output.c_str(), &b) != 0) return;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    throw SameFileError("input and output are the same file: " + repr_text(input) + " and " + repr_text(output));
}

}  // namespace qel
