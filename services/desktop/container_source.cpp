#include "services/desktop/container_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/regular_file_open.h"
#include "common/same_file.h"
#include "container/constants.h"
#include "server/server_failure.h"

namespace qel::desktop {

namespace {

// What one read of `fd` gives, up to `size` bytes into `into`: 0 at its end.
std::size_t read_piece(int fd, char* into, std::size_t size, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_os_error(errno, path);
  }
}

// The file open at `fd`, whose size was `size` when it was opened: its
// first bytes, and the rest only when they begin as a container; never more
// than `size` bytes.
std::string read_bounded(int fd, std::uint64_t size, const std::string& path) {
  std::string bytes;
  char piece[1 << 16];
  while (bytes.size() < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, size - bytes.size()));
    const std::size_t n = read_piece(fd, piece, want, path);
    if (n == 0) return bytes;  // shorter than it was: the reader says what it lacks
    const bool first = bytes.size() < MAGIC.size();
    bytes.append(piece, n);
    if (first && bytes.size() >= MAGIC.size()) {
      // No container: its first bytes are all the reader needs to say so.
      if (bytes.compare(0, MAGIC.size(), MAGIC) != 0) return bytes;
      bytes.reserve(static_cast<std::size_t>(size));
    }
  }
  // A whole piece, not a byte: some files of the kernel's refuse reads of
  // less than an entry.
  if (read_piece(fd, piece, sizeof piece, path) != 0)
    throw InvalidValue(repr_text(path) + " holds more than the " + std::to_string(size) +
                       " bytes its size says (a special file, or one still being written): no container is read "
                       "from it");
  return bytes;
}

}  // namespace

std::string read_local_container(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw InvalidValue("a path holding a NUL character names no file");
  return http::on_client_path([&] {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOMEM) throw_os_error(errno, path);
      throw FileNotFound(path, ENOENT);
    }
    if (!S_ISREG(st.st_mode)) throw FileNotFound(path, ENOENT);
    // The start-up line landed in the file standard output is sent to.
    refuse_outputs_among_inputs({}, {path});
    const int fd = open_regular_file(path, st);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    return read_bounded(fd, static_cast<std::uint64_t>(st.st_size), path);
  });
}

void require_web_address(const std::string& url) {
  if (url.find('\0') != std::string::npos) throw InvalidValue("an address holding a NUL character cannot be opened");
  const std::string head = ascii_lower(url.substr(0, 8));
  if (head.rfind("http://", 0) != 0 && head.rfind("https://", 0) != 0)
    throw InvalidValue("only http:// and https:// addresses can be opened, not '" + url + "'");
}

}  // namespace qel::desktop
