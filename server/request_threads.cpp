#include "server/request_threads.h"

#include <algorithm>
#include <system_error>

namespace qel::http {

RequestThreads::RequestThreads(std::size_t max_active, std::size_t max_waiting)
    : max_active_(std::max<std::size_t>(max_active, 1)), max_waiting_(max_waiting) {}

RequestThreads::~RequestThreads() { stop(); }

void RequestThreads::run(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  start_queued();
}

void RequestThreads::start_queued() {
  if (!may_start()) return;
  if (idle_ > 0) return wake_.notify_one();
  try {
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had now: the job starts when a running one ends.
  }
}

void RequestThreads::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || may_start(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++active_;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is released before the next wait
    lock.lock();
    --active_;
    if (stopping_) finished_.notify_all();
    place_freed();
  }
}

void RequestThreads::place_freed() {
  // A job back from a wait goes before the jobs not started yet.
  if (resuming_ > 0) return resumed_.notify_one();
  start_queued();
}

RequestThreads::OutsideWait RequestThreads::wait_outside() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || waiting_ >= max_waiting_ || active_ == 0) return OutsideWait(nullptr);
  --active_;
  ++waiting_;
  place_freed();
  return OutsideWait(this);
}

void RequestThreads::come_back() {
  std::unique_lock<std::mutex> lock(mutex_);
  --waiting_;
  ++resuming_;
  resumed_.wait(lock, [&] { return stopping_ || active_ < max_active_; });
  --resuming_;
  ++active_;
}

RequestThreads::OutsideWait::~OutsideWait() {
  if (threads_) threads_->come_back();
}

std::size_t RequestThreads::stop(std::chrono::milliseconds grace) {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  std::size_t left = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
    resumed_.notify_all();
    const auto finished = [&] { return active_ + waiting_ + resuming_ == 0; };
    if (grace == std::chrono::milliseconds::max()) finished_.wait(lock, finished);
    else finished_.wait_for(lock, grace, finished);
    left = active_ + waiting_ + resuming_;
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (left == 0) t.join();
    else t.detach();
  }
  return left;
}

}  // namespace qel::http
