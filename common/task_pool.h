// One bounded pool of worker threads for independent, expensive work (coding
// the streams of a table, the candidates of a trial, the blocks of a queryable
// container), shared by the whole process.
//
// Contract:
//  - Size: the machine's cores available to this process, or the environment
//    variable QEL_THREADS (a whole number from 1 up; anything else is ignored).
//    The caller of a batch is one of the threads, so N threads means N - 1
//    workers. QEL_THREADS=1 starts no thread at all: every job runs inline on
//    the caller, in submission order, exactly as serial code would.
//  - No thread per job: jobs are claimed from a batch by the caller and by
//    idle workers; a batch of many tiny jobs costs a few atomic increments.
//  - Nesting never deadlocks: a thread that waits for a batch first runs the
//    batch's unclaimed jobs itself, and then waits only for jobs that are
//    already running on other threads.
//  - Errors: run_indexed/run_ordered rethrow the error the serial run would
//    have raised, the one of the lowest-index failing job; once a job has
//    failed, jobs after it that have not started are skipped (the serial run
//    would never have reached them). Any exception type travels, ExitRequest
//    and Interrupted included.
//  - Workers block SIGINT and SIGTERM, so a signal is delivered to a thread of
//    the program's own, as it was before the pool existed.
//  - Jobs must not write to shared state without their own synchronisation and
//    should not print: what a serial run printed between jobs, the caller
//    prints after the batch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qel {

// QEL_THREADS when it holds a whole number of at least 1, else the number of
// cores this process may run on. Read once per process.
std::size_t configured_threads();

// What a QEL_THREADS value means: its number when it is a whole number of at
// least 1 (at most 1024), else absent (null, empty, 0, or not a number).
std::optional<std::size_t> threads_from_setting(const char* value);

class TaskPool {
 public:
  // `threads` counts the caller: 1 means no worker at all.
  explicit TaskPool(std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The process-wide pool of configured_threads() threads; workers start on
  // first use.
  static TaskPool& shared();

  // While it lives, shared() is `pool`: for tests that compare thread counts
  // within one process, and for work that must keep to a number of threads
  // of its own (the migration tool's encodes). Made and dropped while no
  // pooled work runs.
  class SharedOverride {
   public:
    explicit SharedOverride(TaskPool& pool);
    ~SharedOverride();
    SharedOverride(const SharedOverride&) = delete;
    SharedOverride& operator=(const SharedOverride&) = delete;

   private:
    TaskPool* previous_;
  };

  std::size_t threads() const { return threads_; }

  // Runs job(0) .. job(n - 1), the caller taking part, and returns when every
  // started job has ended. Error rule in the contract above.
  void run_indexed(std::size_t n, const std::function<void(std::size_t)>& job);

  // One job whose result is wanted later (a pipeline stage). With one thread
  // the job runs here and now; otherwise a worker starts it when one is free,
  // and wait() runs it on the waiting thread if none has yet.
  class Handle;
  Handle submit(std::function<void()> job);

  struct Batch;  // shared by the caller and the workers that help it

 private:
  void start_workers();
  void worker_loop();
  void offer(const std::shared_ptr<Batch>& batch, std::size_t tickets);

  const std::size_t threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Batch>> queue_;  // tickets, oldest first
  std::size_t queue_head_ = 0;
  std::vector<std::thread> workers_;
  bool started_ = false;
  bool stopping_ = false;
};

class TaskPool::Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<Batch> batch) : batch_(std::move(batch)) {}
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Waits (without raising) so that no job outlives what it refers to.
  ~Handle();

  // Waits for the job, running it here if no thread has started it, and
  // rethrows its error. Once only; a second call does nothing.
  void wait();
  bool valid() const { return batch_ != nullptr; }

 private:
  std::shared_ptr<Batch> batch_;
};

// run_indexed over a list of jobs that return values: the results in the
// jobs' order.
template <class T>
std::vector<T> run_ordered(const std::vector<std::function<T()>>& jobs, TaskPool& pool = TaskPool::shared()) {
  std::vector<std::optional<T>> slots(jobs.size());
  pool.run_indexed(jobs.size(), [&](std::size_t i) { slots[i].emplace(jobs[i]()); });
  std::vector<T> results;
  results.reserve(slots.size());
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

// The same for jobs without a result.
void run_all(const std::vector<std::function<void()>>& jobs, TaskPool& pool = TaskPool::shared());

}  // namespace qel
