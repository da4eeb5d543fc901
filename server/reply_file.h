// An open file whose bytes replies send (HttpExchange::send_file) as the
// client takes them, without holding them in memory: a file as it is when
// opened, or a temporary copy of bytes the server will not keep in memory.
// Shared by every reply that sends from it and closed when the last one is
// done, so a file removed meanwhile (by a cache eviction, say) still serves
// the replies that began with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qel::http {

class SpoolFile;

class ReplyFile {
 public:
  // Whether open() follows a symbolic link at the end of the path.
  enum class Links { followed, refused };

  // The regular file at `path`, read-only; its size is fixed at opening (a
  // file is never sent past it). Opening never waits: a FIFO, like anything
  // else that is no regular file, is refused (EINVAL; a folder EISDIR), and
  // with Links::refused so is a symbolic link (ELOOP). The failure is raised
  // as raise_os_error() names it (FileNotFound, ...).
  static std::shared_ptr<const ReplyFile> open(const std::string& path, Links links = Links::followed);
  // A temporary file holding `bytes` (SpoolFile); OSError when it cannot be
  // written whole.
  static std::shared_ptr<const ReplyFile> copy_of(std::string_view bytes);
  // The bytes a SpoolFile holds, sent from its descriptor (taken over).
  static std::shared_ptr<const ReplyFile> of_spool(SpoolFile&& spool);

  ReplyFile(const ReplyFile&) = delete;
  ReplyFile& operator=(const ReplyFile&) = delete;
  ~ReplyFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // `length` bytes from `offset`, within size(); OSError or EndOfData when
  // the file cannot give them.
  std::string read(std::uint64_t offset, std::size_t length) const;

 private:
  ReplyFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  int fd_;
  std::uint64_t size_;
};

}  // namespace qel::http
