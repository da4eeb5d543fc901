// Working files without a name: made unnamed, or named for an instant.
#include "common/working_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "common/interrupts.h"
#include "common/scratch_files.h"

namespace qel {
namespace {

constexpr int kNamingAttempts = 100;

// Whether a file without a name can be opened by a path: through its
// descriptor's link in /proc.
bool descriptor_links_exist() { return ::access("/proc/self/fd", X_OK) == 0; }

// The descriptor of a new file in `folder` that has no name: made without
// one, or made under a fresh scratch name (held by its lock, so a sweep
// never takes it while it has one) that is removed at once.
int unnamed_file_in(const std::string& folder) {
  if (const int fd = open_unnamed_file(folder, O_RDWR, 0600); fd >= 0) {
    ::fchmod(fd, 0600);  // whatever the umask: writers open it again by its path
    return fd;
  }
  ScratchEntry made;
  try {
    // Its name is removed by an ending from before the file takes it.
    made = create_scratch_file(folder, "qel-", "", 0600, true);
  } catch (const OSError& e) {
    // The name it would have had for an instant means nothing to the user.
    if (e.errno_value() == 0) throw;
    throw os_error(e.errno_value(), folder);
  }
  ::unlink(made.path.c_str());
  unregister_cleanup_path(made.path);
  return made.fd;
}

}  // namespace

WorkingFile::WorkingFile(const std::string& dir) : folder_(dir.empty() ? temporary_folder() : dir) {
  // What runs of older builds, or runs without /proc, left there.
  sweep_stale_temporaries(folder_);
  if (!descriptor_links_exist()) {
    named_ = std::make_unique<TempFile>("", folder_);
    path_ = named_->path();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno, path_);
    return;
  }
  fd_ = unnamed_file_in(folder_);
  path_ = "/proc/self/fd/" + std::to_string(fd_);
  register_scratch_file(path_, folder_);
}

WorkingFile::~WorkingFile() {
  // Unregistered while the number is still this file's: a file opened
  // later may take the same number.
  if (!named_) unregister_scratch_file(path_);
  if (fd_ >= 0) ::close(fd_);
}

FileWriter WorkingFile::writer() {
  if (named_) return named_->writer();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, folder_);
  return FileWriter(fd, folder_);
}

std::string WorkingFile::keep(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  // A link where one can be made (a file made without a name, or one that
  // still has its name), else a copy (a file whose name was removed, or
  // another file system).
  for (int attempt = 0; attempt <= kNamingAttempts; ++attempt) {
    const std::string name = without_scratch_marker(fresh_scratch_name(dir, prefix, suffix));
    if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) break;
  }
  for (int attempt = 0;; ++attempt) {
    const std::string name = without_scratch_marker(fresh_scratch_name(dir, prefix, suffix));
    int out;
    {
      // A copy cut short by an ending is removed: registered before it is made.
      const EndingsHeldOff while_made;
      register_cleanup_path(name);
      out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (out < 0) {
        const int e = errno;
        unregister_cleanup_path(name);
        if (e == EEXIST && attempt < kNamingAttempts) continue;
        throw_os_error(e, name);
      }
    }
    struct Unregister {
      const std::string& name;
      ~Unregister() { unregister_cleanup_path(name); }
    } kept_whole{name};
    try {
      FileWriter writer(out, name);
      char piece[1 << 16];
      for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd_, piece, sizeof piece, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_os_error(errno, folder_);
        if (n == 0) break;
        writer.write(std::string_view(piece, static_cast<std::size_t>(n)));
        at += n;
      }
      writer.close();
    } catch (...) {
      ::unlink(name.c_str());
      throw;
    }
    return name;
  }
}

}  // namespace qel
