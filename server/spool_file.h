// An unnamed temporary file for bytes a server keeps on disk instead of in
// memory: a large request body, or a reply its client is slow to take. Made
// in the system's temporary folder, readable by the owner only and without
// a name where the file system allows (elsewhere its name is removed at
// once), so it goes with its descriptor and a killed server leaves nothing
// behind. Its failures are the server's own (OwnFilesFailure when the errno
// alone would not say so: server_failure.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::http {

class SpoolFile {
 public:
  // OSError when no such file can be made.
  SpoolFile();
  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&&) = delete;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  // Adds `bytes` at the end; OSError when they cannot all be written (a
  // full disk), never a short file.
  void append(std::string_view bytes);
  // `length` bytes from `offset` (both within size()).
  std::string read(std::uint64_t offset, std::size_t length) const;
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  // Gives up the descriptor: the caller closes it.
  int release();

 private:
  void write_at_end(std::string_view bytes);

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// `length` bytes of the open file `fd` from `offset`; OSError on a failed
// read, EndOfData when the file ends first.
std::string read_file_range(int fd, std::uint64_t offset, std::size_t length);

}  // namespace qel::http
