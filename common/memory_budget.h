// Admission by memory: work that needs a lot of memory (a large xz coding,
// say) asks for its estimated bytes before it starts and gives them back when
// it ends, so that running work side by side cannot multiply the peak memory
// of a serial run.
//
// Contract:
//  - A request is admitted when the bytes in use plus its own fit the limit,
//    or when nothing is in use at all (a single request larger than the limit
//    runs alone rather than never).
//  - A thread that already holds a grant of a budget is admitted again at
//    once, so a grant held around work that asks again cannot wait on itself.
//  - Grants are meant for leaf work: code that holds one should not wait for
//    other jobs of the pool that may themselves ask the same budget.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qel {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Grant& operator=(Grant&&) = delete;
    Grant(const Grant&) = delete;
    ~Grant();

   private:
    friend class MemoryBudget;
    Grant(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Blocks until `bytes` are admitted (rule above).
  Grant acquire(std::uint64_t bytes);
  // `bytes` admitted now by the same rule, or nothing, without waiting.
  std::optional<Grant> try_acquire(std::uint64_t bytes);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t in_use() const;
  // The most bytes that were ever in use at once (for tests and tuning).
  std::uint64_t peak() const;

 private:
  // With mutex_ held: whether `bytes` more may be in use now.
  bool admits(std::uint64_t bytes) const;
  void release(std::uint64_t bytes);

  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t in_use_ = 0;
  std::uint64_t peak_ = 0;
};

// The budget of the run in progress, which codings started without one of
// their own (pack without a budget, the trials of the automatic choice, the
// block codings of a codec) share, so that the codings of one run count
// against one limit; null when no run has set one. The caller keeps the
// pointer for as long as it uses the budget.
std::shared_ptr<MemoryBudget> ambient_coding_budget();

// Makes `budget` the ambient one while it lives, unless another run already
// set one (then that one stays; concurrent runs in one process share it).
class AmbientCodingBudget {
 public:
  explicit AmbientCodingBudget(std::shared_ptr<MemoryBudget> budget);
  ~AmbientCodingBudget();
  AmbientCodingBudget(const AmbientCodingBudget&) = delete;
  AmbientCodingBudget& operator=(const AmbientCodingBudget&) = delete;

 private:
  std::shared_ptr<MemoryBudget> budget_;
  bool installed_ = false;
};

}  // namespace qel
