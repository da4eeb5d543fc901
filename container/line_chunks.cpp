// Line chunking over a file descriptor or a caller's reader, with one read
// buffer and one chunk in memory.
#include "container/line_chunks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/held_source.h"
#include "container/held_input.h"

namespace qel {
namespace {
// The size of the one read buffer: 1 MiB.
constexpr std::size_t kReadBlock = 1 << 20;
}

ByteSource reader_of(std::istream& in) {
  // A short read at the end sets only eof and fail, not bad, so it still returns its gcount, and a
  // later call returns 0.
  return [&in](char* buffer, std::size_t capacity) -> std::size_t {
    in.read(buffer, static_cast<std::streamsize>(capacity));
    if (in.bad()) throw OSError("read error on the input stream");
    return static_cast<std::size_t>(in.gcount());
  };
}

// A chunk_lines of 0 is raised to 1, so every chunk but the last holds at least one line.
LineChunks::LineChunks(StreamInput input, std::uint64_t chunk_lines)
    : input_(std::move(input)), lines_per_chunk_(std::max<std::uint64_t>(chunk_lines, 1)) {}

LineChunks::~LineChunks() {
  // A held file's descriptor comes from held_, so only a descriptor opened here is closed.
  if (fd_ >= 0 && !held_) ::close(fd_);
}

bool LineChunks::refill() {
  if (at_end_) return false;
  if (!opened_) {
    opened_ = true;
    if (input_.path) {
      // hold_input_file gives null for anything but a regular file, which is then opened plainly.
      held_ = hold_input_file(*input_.path);
      fd_ = held_ ? held_->fd() : ::open(input_.path->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) throw_os_error(errno, *input_.path);
    }
    buffer_.resize(kReadBlock);
  }
  std::size_t n = 0;
  if (fd_ >= 0) {
    for (;;) {
      ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      // A read cut off by a signal is retried, not reported.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw_os_error(errno, *input_.path);
      n = static_cast<std::size_t>(got);
      break;
    }
  } else {
    n = input_.reader(buffer_.data(), buffer_.size());
  }
  buffer_pos_ = 0;
  buffer_len_ = n;
  bytes_read_ += n;
  // Once at_end_ is set, every later refill returns false without reading again.
  if (n == 0) {
    at_end_ = true;
    // A held file stays open for the caller's last look at it.
    if (fd_ >= 0 && !held_) ::close(fd_);
    fd_ = -1;
  }
  return n > 0;
}

bool LineChunks::next(std::string& chunk) {
  chunk.clear();
  std::uint64_t lines = 0;
  for (;;) {
    if (buffer_pos_ == buffer_len_ && !refill()) break;
    const char* start = buffer_.data() + buffer_pos_;
    const std::size_t left = buffer_len_ - buffer_pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', left));
    // Without a newline in the buffer, the line runs on into the next read: the rest is appended
    // and the loop refills.
    if (!nl) {
      chunk.append(start, left);
      buffer_pos_ = buffer_len_;
      continue;
    }
    const std::size_t take = static_cast<std::size_t>(nl - start) + 1;
    chunk.append(start, take);
    buffer_pos_ += take;
    // With chunk_lines 2, the text "a\nb\nc" gives "a\nb\n" and then "c".
    if (++lines >= lines_per_chunk_) return true;
  }
  // At the end of the input a last line without a newline is still returned, and an empty chunk
  // ends the iteration.
  return !chunk.empty();
}

std::pair<std::vector<std::string>, bool> _chunk_to_lines(std::string_view chunk) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = chunk.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(chunk.substr(pos));
      break;
    }
    lines.emplace_back(chunk.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // "a\nb\n" splits into "a", "b", "" and the trailing empty piece is dropped. "a\nb" keeps "a",
  // "b" with false, and an empty chunk gives one empty line.
  const bool trailing = !chunk.empty() && chunk.back() == '\n';
  if (trailing) lines.pop_back();
  return {std::move(lines), trailing};
}

}  // namespace qel
