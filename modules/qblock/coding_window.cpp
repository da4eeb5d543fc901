// The in-order window over the shared task pool used by the block writers.
#include "modules/qblock/coding_window.h"

namespace qel {
namespace {

// Input bytes in flight beyond the coding being started: a few row groups of
// a typical table, far less than the whole-input encoders hold anyway.
constexpr std::uint64_t kMaxBytesInFlight = std::uint64_t{256} << 20;

// Well above what a few xz encoders sized to their blocks take, and small
// beside a whole-file xz -9 coding (some 670 MiB).
constexpr std::uint64_t kBlockCodingMemory = std::uint64_t{512} << 20;

}  // namespace

CodingWindow::CodingWindow() {
  const std::size_t threads = TaskPool::shared().threads();
  max_entries_ = threads <= 1 ? 1 : 2 * threads;
}

void CodingWindow::start(std::uint64_t bytes, std::function<void()> code, std::function<void()> deliver) {
  while (!entries_.empty() &&
         (entries_.size() >= max_entries_ || bytes_in_flight_ + bytes > kMaxBytesInFlight))
    deliver_oldest();
  Entry entry;
  entry.bytes = bytes;
  entry.deliver = std::move(deliver);
  entry.done = TaskPool::shared().submit(std::move(code));
  bytes_in_flight_ += bytes;
  entries_.push_back(std::move(entry));
  if (max_entries_ == 1) deliver_oldest();
}

void CodingWindow::drain() {
  while (!entries_.empty()) deliver_oldest();
}

void CodingWindow::deliver_oldest() {
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  bytes_in_flight_ -= entry.bytes;
  entry.done.wait();
  entry.deliver();
}

MemoryBudget& block_coding_budget() {
  static MemoryBudget budget(kBlockCodingMemory);
  return budget;
}

}  // namespace qel
