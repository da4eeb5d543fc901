// Block codings that run on the shared task pool while the encoder reads on,
// handed back on the encoder's thread in the order they were started. At
// most a few codings and a bounded number of input bytes are in flight, so
// memory stays near that of coding one block group after another; with one
// thread every coding is handed back as soon as it was started, which is the
// serial order of work exactly.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "common/memory_budget.h"
#include "common/task_pool.h"

namespace qel {

class CodingWindow {
 public:
  CodingWindow();
  CodingWindow(const CodingWindow&) = delete;
  CodingWindow& operator=(const CodingWindow&) = delete;
  // Waits for codings still running; their results are dropped.
  ~CodingWindow() = default;

  // Starts `code` on the pool (it must touch only what it owns) and queues
  // `deliver`, which runs later on this thread, after the deliveries of every
  // coding started before it. `bytes`: the input the coding holds. Waits for
  // the oldest codings first when the window is full; an error of a coding
  // comes out of the call that delivers it, in start order.
  void start(std::uint64_t bytes, std::function<void()> code, std::function<void()> deliver);

  // Delivers every coding still in flight.
  void drain();

 private:
  void deliver_oldest();

  struct Entry {
    TaskPool::Handle done;
    std::uint64_t bytes = 0;
    std::function<void()> deliver;
  };
  std::deque<Entry> entries_;
  std::uint64_t bytes_in_flight_ = 0;
  std::size_t max_entries_;
};

// Memory that block codings running side by side may hold at once (their
// encoders' tables and buffers), shared by every encoder of the process.
MemoryBudget& block_coding_budget();

}  // namespace qel
