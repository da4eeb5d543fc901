// The threads that run request handlers. A handler may work long (a query,
// a Parquet materialisation) and does blocking work, so it runs on a thread
// of its own, never on the threads that serve the sockets. At most
// `max_active` handlers run at once; a request beyond that waits for the
// next free place, its connection holding no thread meanwhile. A handler
// that waits for a peer of its own (a grant authority, say) can step aside
// for that wait (wait_outside): it then counts no longer among the active
// ones, so a slow peer stops only the requests that wait for it, never the
// others. At most `max_waiting` do so at once. Threads are started as they
// are needed and kept for later requests. A stop waits for the running
// jobs only as long as it is allowed to: a job that never ends (a wait that
// nothing ends) cannot keep a server from stopping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::http {

class RequestThreads {
 public:
  RequestThreads(std::size_t max_active, std::size_t max_waiting);
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;
  // stop() without a limit: waits for every running job. An owner that
  // stopped with a limit and had jobs left never destroys the object.
  ~RequestThreads();

  // Runs `job` on a free thread, a new one while there are fewer than the
  // places, or queues it. A job must not throw. Ignored after stop().
  void run(std::function<void()> job);

  // A job's wait for a peer, taken on the job's own thread. While it lives
  // the job's place among the active ones is free for a queued job (on
  // another thread); when it goes, the job waits for a place again, ahead
  // of the jobs not started yet. When `max_waiting` jobs wait already, the
  // job keeps its place and nothing changes.
  class OutsideWait {
   public:
    OutsideWait(OutsideWait&& other) noexcept : threads_(other.threads_) { other.threads_ = nullptr; }
    OutsideWait& operator=(OutsideWait&&) = delete;
    OutsideWait(const OutsideWait&) = delete;
    OutsideWait& operator=(const OutsideWait&) = delete;
    ~OutsideWait();
    // Whether the job stepped aside (false: it kept its place).
    bool stepped_aside() const { return threads_ != nullptr; }

   private:
    friend class RequestThreads;
    explicit OutsideWait(RequestThreads* threads) : threads_(threads) {}
    RequestThreads* threads_;
  };
  [[nodiscard]] OutsideWait wait_outside();

  // Drops the queued jobs and waits up to `grace` for the running ones
  // (those waiting outside included) to finish; when they all have, joins
  // every thread and returns 0. Otherwise returns how many still run: their
  // threads are left running on their own (detached), and since they go on
  // using this object, its owner must never destroy it (nor what the jobs
  // use). From any thread but one of these; idempotent.
  std::size_t stop(std::chrono::milliseconds grace = std::chrono::milliseconds::max());

 private:
  void work();
  // With mutex_ held: a queued job may start on a new thread, or on an
  // idle one.
  bool may_start() const { return !queue_.empty() && active_ + resuming_ < max_active_; }
  void start_queued();
  // With mutex_ held: a place among the active ones has come free.
  void place_freed();
  void come_back();

  std::size_t max_active_;
  std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable wake_;     // idle threads: a job may start
  std::condition_variable resumed_;  // jobs back from a wait: a place is free
  std::condition_variable finished_;  // while stopping: a job has finished
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t active_ = 0;    // jobs running in a place
  std::size_t waiting_ = 0;   // jobs waiting outside
  std::size_t resuming_ = 0;  // jobs back from a wait, waiting for a place
  bool stopping_ = false;
};

}  // namespace qel::http
