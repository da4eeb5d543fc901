// A reply body written in pieces by a handler that learns its length only
// once it is done (the rows of a query, written as they are found): the
// bytes stay in memory while they are few and go to an unnamed temporary
// file (SpoolFile) past that, so a large reply costs the server no memory in
// proportion to its size; a body that would pass the cap the handler sets is
// refused while it is written (ReplyTooLarge), so no reply is ever cut short
// under a success status. The whole body is then sent with its
// Content-Length, from memory or from the file as the client takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "server/http_exchange.h"
#include "server/spool_file.h"

namespace qel::http {

// A reply that would pass its cap; what() says so with the cap in MiB.
class ReplyTooLarge : public Error {
 public:
  ReplyTooLarge(const std::string& message, std::uint64_t cap) : Error(message), cap_(cap) {}
  const char* kind() const noexcept override;
  std::uint64_t cap() const noexcept { return cap_; }

 private:
  std::uint64_t cap_;
};

class SpooledReply {
 public:
  // Bytes kept in memory before the body goes to a temporary file.
  static constexpr std::size_t kInMemory = std::size_t{1} << 20;

  explicit SpooledReply(std::uint64_t cap, std::size_t in_memory = kInMemory) : cap_(cap), in_memory_(in_memory) {}
  SpooledReply(const SpooledReply&) = delete;
  SpooledReply& operator=(const SpooledReply&) = delete;

  // Adds `bytes` at the end. ReplyTooLarge when the body would pass the
  // cap (nothing of them is added); OSError when the temporary file cannot
  // take them.
  void append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  std::uint64_t cap() const { return cap_; }

  // The head (`headers`, then Content-Length) and the whole body; no body
  // for a HEAD request.
  void send(HttpExchange& exchange, int status, Headers headers);

 private:
  const std::uint64_t cap_;
  const std::size_t in_memory_;
  std::uint64_t size_ = 0;
  std::string memory_;  // the body, or what the file has not taken yet
  std::optional<SpoolFile> file_;
};

}  // namespace qel::http
