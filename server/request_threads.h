// The threads that run request handlers. A handler may work long (a query,
// a Parquet materialisation) and does blocking work, so it runs on a thread
// of its own, never on the threads that serve the sockets. At most
// `max_active` handlers run at once; a request beyond that waits for the
// next free place, its connection holding no thread meanwhile. A handler
// that waits for a peer of its own (a grant authority, say) can step aside
// for that wait (wait_outside): it then counts no longer among the active
// ones, so a slow peer stops only the requests that wait for it, never the
// others. At most `max_waiting` do so at once.
//
// Threads are started as they are needed. The first is started with the
// object and kept for as long as it lives, so a server that could start
// serves at least one request at a time whatever its limits; every other
// one ends once it has been idle for `idle_end`, so the threads of a burst
// (many requests waiting aside at once) and their stacks go back once it is
// over. A job that has a place but for which no thread can be started (a
// limit of processes or threads, no room for a stack) is refused at once,
// never left waiting for a thread that may not come. A stop waits for the
// running jobs only as long as it is allowed to: a job that never ends (a
// wait that nothing ends) cannot keep a server from stopping.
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
  // How long a thread beyond the first waits idle for a job before it ends.
  static constexpr std::chrono::milliseconds DEFAULT_IDLE_END{5000};

  // Starts the first thread: an OSError ("[Errno 11] Resource temporarily
  // unavailable: no thread can be started for the server's requests") when
  // the system refuses it.
  RequestThreads(std::size_t max_active, std::size_t max_waiting,
                 std::chrono::milliseconds idle_end = DEFAULT_IDLE_END);
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;
  // stop() without a limit: waits for every running job. An owner that
  // stopped with a limit and had jobs left never destroys the object.
  ~RequestThreads();

  // Runs `job` on a free thread (an idle one, else a new one) while a
  // place is free, or queues it until one is. When the job has a place but
  // no thread can be started for it, `refuse` runs instead, given the errno
  // of that failure (EAGAIN mostly), on this thread or on the one whose
  // step aside freed the place, under the object's lock: it must not call
  // this object. Neither may throw. Ignored after stop().
  void run(std::function<void()> job, std::function<void(int error)> refuse);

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
  struct Job {
    std::function<void()> run;
    std::function<void(int error)> refuse;
  };

  // A thread's life; one started for a queued job counts among starting_
  // until it takes one.
  void work(bool started_for_job);
  // With mutex_ held: runs the first queued job, the lock released while it
  // runs.
  void run_first(std::unique_lock<std::mutex>& lock);
  // With mutex_ held: how many queued jobs may start now.
  std::size_t startable() const;
  bool may_start() const { return startable() > 0; }
  // With mutex_ held: an idle thread woken, or a new one started, for each
  // queued job that may start and has none coming yet; those for which no
  // thread can be started are refused.
  void start_queued();
  // With mutex_ held: a place among the active ones has come free.
  void place_freed();
  void come_back();
  // With mutex_ held, on a thread about to end: its own handle handed to
  // the next thread that ends (or to stop()), which joins it; returns the
  // one it is to join itself.
  std::thread hand_over_own_handle();

  const std::size_t max_active_;
  const std::size_t max_waiting_;
  const std::chrono::milliseconds idle_end_;
  std::mutex mutex_;
  std::condition_variable wake_;      // idle threads: a job for one of them
  std::condition_variable resumed_;   // jobs back from a wait: a place is free
  std::condition_variable finished_;  // while stopping: a job has finished
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;  // every thread that lives
  std::thread ended_;                 // the last one that ended idle, not joined yet
  // Idle threads waiting for a job are idle_ + woken_: those woken for a
  // job (woken_) have not taken it yet. starting_: threads started for a
  // job that have not taken it yet.
  std::size_t idle_ = 0;
  std::size_t woken_ = 0;
  std::size_t starting_ = 0;
  std::size_t active_ = 0;    // jobs running in a place
  std::size_t waiting_ = 0;   // jobs waiting outside
  std::size_t resuming_ = 0;  // jobs back from a wait, waiting for a place
  bool stopping_ = false;
};

}  // namespace qel::http
