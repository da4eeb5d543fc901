// The shared pool: batches of claimable jobs, tickets that invite idle
// workers to claim from them, and the serial error rule.
#include "common/task_pool.h"

#include "common/interrupts.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <deque>
#include <limits>
#include <string>

namespace qel {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Far above any core count; a typo such as QEL_THREADS=80000 must not start
// tens of thousands of threads.
constexpr std::size_t kMostThreads = 1024;

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

std::optional<std::size_t> threads_from_setting(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::size_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(*p - '0');
    if (value > kMostThreads) value = kMostThreads;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::size_t configured_threads() {
  static const std::size_t threads = threads_from_setting(std::getenv("QEL_THREADS")).value_or(available_cores());
  return threads;
}

struct TaskPool::Batch {
  Batch(std::size_t count, const std::function<void(std::size_t)>* borrowed) : n(count), job(borrowed) {}
  explicit Batch(std::function<void()> owned_job) : n(1), owned(std::move(owned_job)) {}

  const std::size_t n;
  const std::function<void(std::size_t)>* job = nullptr;  // run_indexed: the caller's, alive until it returns
  std::function<void()> owned;                            // submit: the batch's own

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed_at{kNone};
  std::mutex mutex;
  std::condition_variable ended_cv;
  std::size_t ended = 0;
  std::exception_ptr error;  // of the lowest failing index
  bool collected = false;    // Handle: error already handed on

  // Claims and runs jobs until none is left unclaimed. A stale ticket finds
  // `next` past the end and touches nothing else.
  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      if (i < failed_at.load()) {
        try {
          if (job)
            (*job)(i);
          else
            owned();
        } catch (...) {
          record_failure(i, std::current_exception());
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (++ended == n) ended_cv.notify_all();
    }
  }

  void record_failure(std::size_t i, std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (i < failed_at.load()) {
      failed_at.store(i);
      error = std::move(e);
    }
  }

  // Helps, then waits for the jobs other threads are still running.
  void finish() {
    work();
    std::unique_lock<std::mutex> lock(mutex);
    ended_cv.wait(lock, [&] { return ended == n; });
  }

  // The error, taken out of the batch: a worker may drop the batch last, and
  // the exception must not be freed there while the caller still reads it.
  std::exception_ptr take_error() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(error);
  }
};

TaskPool::TaskPool(std::size_t threads) : threads_(threads == 0 ? 1 : threads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

namespace {
std::atomic<TaskPool*> g_override{nullptr};
}  // namespace

TaskPool& TaskPool::shared() {
  if (TaskPool* o = g_override.load()) return *o;
  // Never destroyed: a worker may still be parked when the program exits
  // from another thread, and exit must not wait for it.
  static TaskPool* pool = new TaskPool(configured_threads());
  return *pool;
}

TaskPool::SharedOverride::SharedOverride(TaskPool& pool) : previous_(g_override.exchange(&pool)) {}

TaskPool::SharedOverride::~SharedOverride() { g_override.store(previous_); }

void TaskPool::start_workers() {
  // Called with mutex_ held. Workers inherit a mask that blocks SIGINT and
  // SIGTERM, so the program's own threads keep receiving them.
  if (started_) return;
  started_ = true;
  const InterruptSignalsBlocked signals_blocked;
  try {
    for (std::size_t i = 1; i < threads_; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    // Fewer workers than asked for is still correct: callers help.
  }
}

void TaskPool::worker_loop() {
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || queue_head_ < queue_.size(); });
      if (stopping_) return;
      batch = std::move(queue_[queue_head_++]);
      if (queue_head_ == queue_.size()) {
        queue_.clear();
        queue_head_ = 0;
      }
    }
    batch->work();
  }
}

void TaskPool::offer(const std::shared_ptr<Batch>& batch, std::size_t tickets) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start_workers();
    if (workers_.empty()) return;
    if (tickets > workers_.size()) tickets = workers_.size();
    for (std::size_t i = 0; i < tickets; ++i) queue_.push_back(batch);
  }
  if (tickets == 1)
    wake_.notify_one();
  else
    wake_.notify_all();
}

void TaskPool::run_indexed(std::size_t n, const std::function<void(std::size_t)>& job) {
  if (n == 0) return;
  if (threads_ == 1 || n == 1) {
    // Serial: in order, on the caller, the first error ends the run.
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  auto batch = std::make_shared<Batch>(n, &job);
  offer(batch, n - 1);
  batch->finish();
  if (std::exception_ptr error = batch->take_error()) std::rethrow_exception(error);
}

TaskPool::Handle TaskPool::submit(std::function<void()> job) {
  auto batch = std::make_shared<Batch>(std::move(job));
  if (threads_ == 1)
    batch->work();  // here and now, in submission order
  else
    offer(batch, 1);
  return Handle(std::move(batch));
}

TaskPool::Handle& TaskPool::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (batch_) batch_->finish();
    batch_ = std::move(other.batch_);
  }
  return *this;
}

TaskPool::Handle::~Handle() {
  if (batch_) batch_->finish();
}

void TaskPool::Handle::wait() {
  if (!batch_) return;
  batch_->finish();
  if (batch_->collected) return;
  batch_->collected = true;
  if (std::exception_ptr error = batch_->take_error()) std::rethrow_exception(error);
}

void run_all(const std::vector<std::function<void()>>& jobs, TaskPool& pool) {
  pool.run_indexed(jobs.size(), [&](std::size_t i) { jobs[i](); });
}

}  // namespace qel
