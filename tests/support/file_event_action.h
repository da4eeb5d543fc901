// Test support: an action run the moment a run under test does something to
// a name in a folder (inotify), on a thread of its own, to land a change
// between two steps of the run that a test cannot reach otherwise (a source
// replaced once the run made its container, before the run removes the
// source). The action runs at most once; the test asks afterwards whether
// it ran, and the action itself tells whether it landed in time (a rename
// that needs the name still there, say), so that a test can retry until it
// did rather than pass without it.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/support/generous_wait.h"
#include "tests/support/test_thread.h"

namespace qel::testing_support {

class FileEventAction {
 public:
  // Watches `folder` for `events` (inotify's IN_CREATE, IN_MOVED_TO,
  // IN_ACCESS, ...) of its entry `name`; the first one runs `action`. The
  // watch is in place when the constructor returns; std::runtime_error
  // naming the errno when it cannot be set.
  FileEventAction(const std::string& folder, std::uint32_t events, std::string name, std::function<void()> action)
      : name_(std::move(name)), action_(std::move(action)) {
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch_ < 0 || stop_ < 0 || ::inotify_add_watch(watch_, folder.c_str(), events) < 0) {
      const int error = errno;
      close_all();
      throw std::runtime_error("cannot watch " + folder + ": " + std::strerror(error));
    }
    thread_.emplace([this] { watch(); }, [this] { stop(); });
  }
  FileEventAction(const FileEventAction&) = delete;
  FileEventAction& operator=(const FileEventAction&) = delete;
  ~FileEventAction() {
    thread_.reset();
    close_all();
  }

  // Stops watching (an action under way ends first) and says whether the
  // action ran; what it threw is thrown here.
  bool finish() {
    stop();
    if (thread_) thread_->join();
    return ran_;
  }

 private:
  void stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(stop_, &one, sizeof one);
  }

  void close_all() {
    if (watch_ >= 0) ::close(watch_);
    if (stop_ >= 0) ::close(stop_);
    watch_ = stop_ = -1;
  }

  void watch() {
    const auto limit = std::chrono::steady_clock::now() + kGenerousWait;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{watch_, POLLIN, 0}, {stop_, POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        throw std::runtime_error(std::string("poll: ") + std::strerror(error));
      }
      if (fds[1].revents != 0) return;
      const ssize_t got = ::read(watch_, buffer, sizeof buffer);
      if (got < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EINTR) continue;
        throw std::runtime_error(std::string("reading the watch: ") + std::strerror(error));
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len != 0 && name_ == event->name) {
          action_();
          ran_ = true;
          return;
        }
      }
    }
  }

  std::string name_;
  std::function<void()> action_;
  int watch_ = -1;
  int stop_ = -1;
  std::atomic<bool> ran_{false};
  std::optional<TestThread> thread_;  // last: it starts once the rest is in place
};

}  // namespace qel::testing_support
