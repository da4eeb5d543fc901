// Bytes kept for later printing: memory first, then a temporary file.
#include "cli/deferred_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/errors.h"

namespace qel::cli {

void DeferredOutput::append(std::string_view bytes) {
  size_ += bytes.size();
  if (!file_) {
    kept_.append(bytes);
    if (kept_.size() > in_memory_) spill();
    return;
  }
  pending_.append(bytes);
  if (pending_.size() >= in_memory_) {
    writer_.write(pending_);
    pending_.clear();
  }
}

// Everything so far to the file, which takes every later byte too.
void DeferredOutput::spill() {
  file_ = std::make_unique<WorkingFile>();
  writer_ = file_->writer();
  writer_.write(kept_);
  std::string().swap(kept_);
}

std::string DeferredOutput::read(std::uint64_t offset, std::size_t length) const {
  if (!file_) return kept_.substr(static_cast<std::size_t>(offset), length);
  std::string out(length, '\0');
  std::size_t done = 0;
  const std::uint64_t in_file = writer_.bytes_written();
  // Bytes still gathered in memory lie after the file's.
  while (done < length && offset + done < in_file) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, in_file - offset - done));
    const ssize_t n = ::pread(file_->fd(), out.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, file_->folder());
    }
    if (n == 0) throw EndOfData("the deferred output's file in " + file_->folder() + " ended early");
    done += static_cast<std::size_t>(n);
  }
  if (done < length) {
    const std::size_t from = static_cast<std::size_t>(offset + done - in_file);
    std::copy_n(pending_.data() + from, length - done, out.data() + done);
  }
  return out;
}

void DeferredOutput::write_to(std::ostream& out, std::uint64_t length) const {
  length = std::min(length, size_);
  if (!file_) {
    out.write(kept_.data(), static_cast<std::streamsize>(length));
    return;
  }
  // A stream that refused a piece takes no more: the rest is not read.
  for (std::uint64_t at = 0; at < length && out;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, kInMemory));
    const std::string bytes = read(at, piece);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    at += piece;
  }
}

}  // namespace qel::cli
