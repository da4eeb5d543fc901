// The threads that run request handlers. A handler may work long (a query,
// a Parquet materialisation) and does blocking reads and writes, so it runs
// on a thread of its own, never on the threads that serve the sockets. At
// most `max_threads` handlers run at once; a request beyond that waits for
// the next free thread, its connection holding no thread meanwhile. Threads
// are started as they are needed and kept for later requests.
#pragma once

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
  explicit RequestThreads(std::size_t max_threads);
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;
  ~RequestThreads();

  // Runs `job` on a free thread, a new one while fewer than the maximum
  // exist, or queues it. A job must not throw. Ignored after stop().
  void run(std::function<void()> job);

  // Drops the queued jobs, lets the running ones finish and joins every
  // thread. From any thread but one of these; idempotent.
  void stop();

 private:
  void work();

  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace qel::http
