// The in-order window over the shared task pool.
#include "common/task_window.h"

namespace qel {

// A one-thread pool, or a most_jobs of 0, gives a window of one job, and serial_ makes start()
// take each job back at once.
TaskWindow::TaskWindow(std::size_t most_jobs, std::uint64_t most_bytes)
    : most_jobs_(TaskPool::shared().threads() <= 1 || most_jobs == 0 ? 1 : most_jobs),
      most_bytes_(most_bytes),
      serial_(TaskPool::shared().threads() <= 1) {}

void TaskWindow::start(std::uint64_t bytes, std::function<void()> job, std::function<void()> take_back) {
  // The loop stops once the window is empty, so a job whose bytes alone exceed most_bytes_ still
  // starts, by itself.
  while (!entries_.empty() && (entries_.size() >= most_jobs_ || bytes_in_flight_ + bytes > most_bytes_))
    take_back_oldest();
  Entry entry;
  entry.bytes = bytes;
  entry.take_back = std::move(take_back);
  entry.done = TaskPool::shared().submit(std::move(job));
  bytes_in_flight_ += bytes;
  entries_.push_back(std::move(entry));
  if (serial_) take_back_oldest();
}

void TaskWindow::drain() {
  while (!entries_.empty()) take_back_oldest();
}

void TaskWindow::take_back_oldest() {
  // The entry leaves the window before wait(). An error it rethrows skips take_back and leaves
  // bytes_in_flight_ already reduced.
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  bytes_in_flight_ -= entry.bytes;
  entry.done.wait();
  entry.take_back();
}

}  // namespace qel
