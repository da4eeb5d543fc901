// A count of the bytes a server holds in memory for its peers (request
// bodies received before a handler reads them, replies their clients have
// not taken yet) against a limit. Bytes are taken only while they fit, so
// whatever the peers do the total held stays within the limit; what does
// not fit goes to a temporary file instead. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

namespace qel::http {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `bytes` when they fit beside what is taken already; false, taking
  // nothing, when they do not.
  bool try_take(std::size_t bytes);
  // Returns bytes taken earlier.
  void give_back(std::size_t bytes);

  std::size_t in_use() const { return in_use_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
};

}  // namespace qel::http
