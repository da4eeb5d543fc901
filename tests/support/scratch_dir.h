// Helpers shared by tests: a scratch folder that removes itself
// and small file helpers.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/file_io.h"

namespace qel::testing_support {

class ScratchDir {
 public:
  // Throws std::runtime_error when TMPDIR has no room for the folder.
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qel-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      const int error = errno;
      throw std::runtime_error("cannot make a scratch folder " + templ + ": " + std::strerror(error));
    }
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  // Writes `bytes` to a file of this folder and returns its path. Throws
  // std::runtime_error when they cannot all be written (a full TMPDIR, a
  // folder that does not exist): a set-up then fails saying so, never
  // going on with a fixture cut short.
  std::string write(const std::string& name, const std::string& bytes) const;

  // Names of the entries of the folder (to spot leftover temporary files).
  std::size_t entry_count() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path_)) ++n;
    return n;
  }

 private:
  std::string path_;
};

// Writes `bytes` as the whole file `to` (made, or replaced, with `mode`),
// every write checked: a full TMPDIR is an OSError naming errno and `to`
// ("[Errno 28] No space left on device"), where a stream or std::filesystem
// says only that it failed, or "Input/output error".
inline void write_file_checked(const std::string& to, const std::string& bytes, mode_t mode = 0644) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw_os_error(errno, to);
  FileWriter out(fd, to);
  out.write(bytes);
  out.close();
}

// Copies the file `from` to `to` as write_file_checked writes it.
inline void copy_file_checked(const std::string& from, const std::string& to, mode_t mode = 0644) {
  write_file_checked(to, read_file(from), mode);
}

inline std::string ScratchDir::write(const std::string& name, const std::string& bytes) const {
  std::string p = file(name);
  try {
    write_file_checked(p, bytes, 0666);  // less the umask, as a plain create makes it
  } catch (const OSError& e) {
    throw std::runtime_error("cannot write the test file: " + std::string(e.what()));
  }
  return p;
}

// Permission bits of a file; all bits set when it cannot be examined, so a
// comparison with an expected mode fails visibly.
inline unsigned file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

// Deterministic pseudo-random bytes (not compressible).
inline std::string noise(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 12345u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return s;
}

}  // namespace qel::testing_support
