// Jobs on the shared task pool whose results are taken back on the starting
// thread in the order they were started: the shape of a pipeline that reads
// on one thread, codes on many and writes in input order. At most a few jobs
// and a bounded number of input bytes are in flight, so memory stays near
// that of doing one job after another; with one thread every job is taken
// back as soon as it was started, which is the serial order of work exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "common/task_pool.h"

namespace qel {

class TaskWindow {
 public:
  // `most_jobs` in flight when the pool has more than one thread (one
  // otherwise); `most_bytes` of input in flight beyond the job being started.
  // With one job in flight on a pool of several threads, the job runs while
  // the caller prepares the next one (a read ahead), and start() waits for it
  // before starting that next one; with one thread every job is taken back
  // as soon as it was started.
  explicit TaskWindow(std::size_t most_jobs = 2 * TaskPool::shared().threads(),
                      std::uint64_t most_bytes = std::uint64_t{256} << 20);
  TaskWindow(const TaskWindow&) = delete;
  TaskWindow& operator=(const TaskWindow&) = delete;
  // Waits for jobs still running; their results are dropped.
  ~TaskWindow() = default;

  // Starts `job` on the pool (it must touch only what it owns) and queues
  // `take_back`, which runs later on this thread after those of every job
  // started before it. `bytes`: the input the job holds. Takes back the
  // oldest jobs first while the window is full; a job's error comes out of
  // the call that takes it back, in start order, and its take_back never
  // runs.
  void start(std::uint64_t bytes, std::function<void()> job, std::function<void()> take_back);

  // Takes back every job still in flight.
  void drain();

 private:
  void take_back_oldest();

  struct Entry {
    TaskPool::Handle done;
    std::uint64_t bytes = 0;
    std::function<void()> take_back;
  };
  std::deque<Entry> entries_;
  std::uint64_t bytes_in_flight_ = 0;
  std::size_t most_jobs_;
  std::uint64_t most_bytes_;
  bool serial_;
};

}  // namespace qel
