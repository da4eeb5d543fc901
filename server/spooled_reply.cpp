// A reply body gathered in memory, then in a temporary file, within a cap.
#include "server/spooled_reply.h"

#include <memory>
#include <utility>

#include "server/reply_file.h"

namespace qel::http {

const char* ReplyTooLarge::kind() const noexcept { return "ReplyTooLarge"; }

void SpooledReply::append(std::string_view bytes) {
  // Subtracting keeps the test from overflowing, since size_ never passes cap_. With cap 10 and
  // size 8, a 3-byte piece is refused.
  if (bytes.size() > cap_ - size_) {
    throw ReplyTooLarge("the reply would pass the " + std::to_string(cap_ >> 20) + " MiB a reply may hold", cap_);
  }
  size_ += bytes.size();
  memory_.append(bytes);
  if (memory_.size() < in_memory_) return;
  if (!file_) file_.emplace();
  file_->append(memory_);
  memory_.clear();
}

void SpooledReply::send(HttpExchange& exchange, int status, Headers headers) {
  if (!file_) return exchange.reply(status, std::move(headers), memory_);
  file_->append(memory_);
  // Swapping with an empty string frees the buffer, which clear() would keep.
  std::string().swap(memory_);
  headers.emplace_back("Content-Length", std::to_string(size_));
  exchange.send_head(status, headers);
  if (exchange.method() == "HEAD") return;
  exchange.send_file(ReplyFile::of_spool(std::move(*file_)), 0, size_);
  file_.reset();
}

}  // namespace qel::http
