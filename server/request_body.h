// The body of one request as the server receives it, before the handler
// reads it: in memory while it is small (up to `memory_cap` bytes) and
// the server's budget for buffered bodies has room, else in an unnamed
// temporary file (SpoolFile), so that no number of clients sending bodies
// makes the server hold more than that budget in memory. The handler reads
// it back through HttpExchange::read_body, from memory or from the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/byte_budget.h"
#include "server/spool_file.h"

namespace qel::http {

class RequestBody {
 public:
  RequestBody(ByteBudget& budget, std::size_t memory_cap) : budget_(budget), memory_cap_(memory_cap) {}
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  ~RequestBody() { clear(); }

  // Adds received bytes at the end, moving everything to a temporary file
  // once memory would pass its cap or the budget; OSError when the file
  // cannot be made or written.
  void append(std::string_view bytes);
  // `length` bytes from `offset` (within size()).
  std::string read(std::uint64_t offset, std::size_t length) const;
  // The whole body when it is held in memory, handed over rather than
  // copied (its memory given back to the budget; the body is then empty):
  // for a handler that reads it whole, so a body is held once, not twice.
  std::string take_memory();
  std::uint64_t size() const { return file_ ? file_->size() : memory_.size(); }
  bool in_file() const { return file_ != nullptr; }
  // Forgets the body, giving its memory back to the budget.
  void clear();

 private:
  ByteBudget& budget_;
  const std::size_t memory_cap_;
  std::string memory_;
  std::size_t taken_ = 0;  // bytes of the budget held for memory_
  std::unique_ptr<SpoolFile> file_;
};

}  // namespace qel::http
