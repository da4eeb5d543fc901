// Standard output through a buffer of our own, so that a failed write is
// remembered with its errno instead of being lost inside the stream.
#include "common/checked_standard_output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "common/descriptor_writes.h"
#include "common/errors.h"
#include "common/standard_output.h"

namespace qel {
namespace {

// The errno of the first failed write in this run; 0 while none failed.
std::atomic<int> g_failure{0};

void record_failure(int errno_value) {
  int none = 0;
  g_failure.compare_exchange_strong(none, errno_value != 0 ? errno_value : EIO);
}

// Writes all of `size` bytes to descriptor 1, as far as the system lets it.
bool write_descriptor_one(const char* data, std::size_t size) {
  const int failure = write_whole(STDOUT_FILENO, data, size);
  if (failure != 0) record_failure(failure);
  return failure == 0;
}

// The buffer std::cout writes through while a run lasts. There is no put
// area: every write comes through xsputn or overflow under the lock, so
// threads printing at once never corrupt it (their lines may interleave, as
// they did on C's stdout).
class DescriptorOneBuffer final : public std::streambuf {
 public:
  static constexpr std::size_t kCapacity = 64 * 1024;

  // A new run: nothing pending, no failure known.
  void start(bool discard, bool line_buffered) {
    const std::lock_guard<std::mutex> hold(mutex_);
    pending_.clear();
    pending_.reserve(kCapacity);
    discard_ = discard;
    line_buffered_ = line_buffered;
  }

  bool discards() const { return discard_; }

  // From now on what is printed is dropped, and so is what is pending.
  void discard_from_now() {
    const std::lock_guard<std::mutex> hold(mutex_);
    pending_.clear();
    discard_ = true;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    const char ch = traits_type::to_char_type(c);
    return put(&ch, 1) ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return n <= 0 || put(s, static_cast<std::size_t>(n)) ? n : 0;
  }

  int sync() override {
    const std::lock_guard<std::mutex> hold(mutex_);
    return write_pending() ? 0 : -1;
  }

 private:
  bool put(const char* s, std::size_t n) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (discard_) return true;
    // Once a write failed, nothing more goes out: the output stops where it
    // was cut instead of going on after a hole.
    if (g_failure.load() != 0) return false;
    if (pending_.size() + n > kCapacity) {
      if (!write_pending()) return false;
      if (n >= kCapacity) return write_descriptor_one(s, n);
    }
    pending_.append(s, n);
    if (pending_.size() >= kCapacity || (line_buffered_ && std::memchr(s, '\n', n) != nullptr)) return write_pending();
    return true;
  }

  bool write_pending() {
    if (discard_) return true;
    if (g_failure.load() != 0) {
      pending_.clear();
      return false;
    }
    const bool written = write_descriptor_one(pending_.data(), pending_.size());
    pending_.clear();
    return written;
  }

  std::mutex mutex_;
  std::string pending_;
  bool discard_ = false;
  bool line_buffered_ = false;
};

// What std::cout writes through when the program starts: C's stdout. Only
// then does a run put the checked buffer in its place.
std::streambuf* const g_starting_buffer = std::cout.rdbuf();

// Made once and never destroyed: std::cout may still be flushed through it
// while the program exits.
DescriptorOneBuffer& the_buffer() {
  static DescriptorOneBuffer* const buffer = new DescriptorOneBuffer;
  return *buffer;
}

std::atomic<bool> g_installed{false};

}  // namespace

CheckedStandardOutput::CheckedStandardOutput() {
  if (g_installed.load() || std::cout.rdbuf() != g_starting_buffer) return;
  // What C's stdout or std::cout already hold goes out first, in order.
  std::cout.flush();
  std::fflush(stdout);
  std::clearerr(stdout);
  g_failure = 0;
  the_buffer().start(standard_descriptor_was_closed(STDOUT_FILENO), ::isatty(STDOUT_FILENO) == 1);
  std::cout.rdbuf(&the_buffer());
  g_installed = true;
  installed_ = true;
}

CheckedStandardOutput::~CheckedStandardOutput() {
  if (!installed_) return;
  finish();
  // A program that untied std::cout from C's stdout since
  // (sync_with_stdio(false)) gave it a buffer of the library's own, and the
  // one it started with is gone: only the checked buffer is taken back.
  if (std::cout.rdbuf() == &the_buffer()) std::cout.rdbuf(g_starting_buffer);
  g_installed = false;
}

int CheckedStandardOutput::finish() noexcept {
  try {
    std::cout.flush();
  } catch (...) {
  }
  if (g_installed.load() && !the_buffer().discards()) {
    // Through the buffer itself: std::cout may be in a failed state that
    // would skip the flush.
    the_buffer().pubsync();
    if (std::fflush(stdout) != 0) record_failure(errno);
    else if (std::ferror(stdout)) record_failure(EIO);
    std::clearerr(stdout);
  }
  return standard_output_failure();
}

int standard_output_failure() noexcept { return g_installed.load() ? g_failure.load() : 0; }

int take_standard_output_failure() noexcept {
  if (!g_installed.load()) return 0;
  the_buffer().discard_from_now();
  return g_failure.exchange(0);
}

void check_standard_output() {
  if (const int failure = standard_output_failure()) throw os_error(failure, "standard output");
}

}  // namespace qel
