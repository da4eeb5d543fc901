#include "mcp_server/reply_output.h"

#include <unistd.h>

#include <cerrno>

#include "common/standard_output.h"

namespace qel::mcp {

bool ReplyOutput::reader_gone() const { return failure_ == EPIPE || failure_ == ECONNRESET; }

std::streamsize ReplyOutput::xsputn(const char* bytes, std::streamsize count) {
  if (failure_ != 0) return 0;
  held_.append(bytes, static_cast<std::size_t>(count));
  return count;
}

ReplyOutput::int_type ReplyOutput::overflow(int_type c) {
  if (failure_ != 0) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) held_.push_back(traits_type::to_char_type(c));
  return traits_type::not_eof(c);
}

int ReplyOutput::sync() {
  // A standard descriptor closed when the program started takes nothing,
  // and that is no failure: what is printed there is lost, as it always was.
  if (standard_descriptor_was_closed(fd_)) {
    held_.clear();
    return 0;
  }
  std::size_t done = 0;
  while (failure_ == 0 && done < held_.size()) {
    const ssize_t n = ::write(fd_, held_.data() + done, held_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failure_ = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  held_.clear();
  return failure_ == 0 ? 0 : -1;
}

}  // namespace qel::mcp
