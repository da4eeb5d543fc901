#include "server/request_threads.h"

#include <algorithm>
#include <cerrno>

#include "server/thread_start.h"

namespace qel::http {

RequestThreads::RequestThreads(std::size_t max_active, std::size_t max_waiting, std::chrono::milliseconds idle_end)
    : max_active_(std::max<std::size_t>(max_active, 1)), max_waiting_(max_waiting), idle_end_(idle_end) {
  // Started with the object, so that a server that cannot have even one
  // says so before it serves, rather than leave every request unanswered.
  std::lock_guard<std::mutex> lock(mutex_);
  threads_.reserve(1);
  std::thread first;
  if (const int error = start_thread(first, [this] { work(false); }))
    throw_cannot_serve(error, "no thread can be started for the server's requests");
  threads_.push_back(std::move(first));
}

RequestThreads::~RequestThreads() { stop(); }

void RequestThreads::run(std::function<void()> job, std::function<void(int error)> refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  queue_.push_back(Job{std::move(job), std::move(refuse)});
  start_queued();
}

std::size_t RequestThreads::startable() const {
  const std::size_t taken = active_ + resuming_;
  return std::min(queue_.size(), taken < max_active_ ? max_active_ - taken : 0);
}

void RequestThreads::start_queued() {
  while (startable() > woken_ + starting_) {
    if (idle_ > 0) {
      --idle_;
      ++woken_;
      wake_.notify_one();
      continue;
    }
    int error = 0;
    std::thread thread;
    try {
      threads_.reserve(threads_.size() + 1);  // so that keeping the handle cannot fail once it runs
    } catch (...) {
      error = ENOMEM;
    }
    if (error == 0) error = start_thread(thread, [this] { work(true); });
    if (error == 0) {
      ++starting_;
      threads_.push_back(std::move(thread));
      continue;
    }
    // The job has a place but no thread: refused now, rather than left
    // for a thread that may never come (every other one may be held by a
    // wait of its own).
    Job refused = std::move(queue_.front());
    queue_.pop_front();
    refused.refuse(error);
  }
}

void RequestThreads::work(bool started_for_job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (started_for_job) --starting_;
  for (;;) {
    if (stopping_) return;
    if (may_start()) {
      run_first(lock);
      continue;
    }
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_end_, [&] { return stopping_ || woken_ > 0; });
    if (stopping_) return;
    if (woken) {
      --woken_;
      continue;
    }
    --idle_;
    // Idle for long: the thread (and its stack) goes back, but for one.
    if (threads_.size() > 1) {
      std::thread previous = hand_over_own_handle();
      lock.unlock();
      if (previous.joinable()) previous.join();
      return;
    }
  }
}

void RequestThreads::run_first(std::unique_lock<std::mutex>& lock) {
  Job job = std::move(queue_.front());
  queue_.pop_front();
  ++active_;
  lock.unlock();
  try {
    job.run();
  } catch (...) {
  }
  job = Job{};  // what the job holds is released before the next wait
  lock.lock();
  --active_;
  if (stopping_) finished_.notify_all();
  // A job back from a wait goes before the jobs not started yet; this
  // thread takes the next of those itself.
  if (resuming_ > 0) resumed_.notify_one();
}

std::thread RequestThreads::hand_over_own_handle() {
  const auto own_id = std::this_thread::get_id();
  std::thread own;
  const auto found =
      std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == own_id; });
  if (found != threads_.end()) {
    own = std::move(*found);
    if (found + 1 != threads_.end()) *found = std::move(threads_.back());
    threads_.pop_back();
  }
  std::thread previous = std::move(ended_);
  ended_ = std::move(own);
  return previous;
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
  std::thread ended;
  std::deque<Job> dropped;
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
    ended = std::move(ended_);
  }
  if (ended.joinable()) ended.join();  // it has ended already, whatever the others do
  for (auto& t : threads) {
    if (left == 0) t.join();
    else t.detach();
  }
  return left;
}

}  // namespace qel::http
