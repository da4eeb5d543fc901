// How much memory one back-end coding takes, and how much side-by-side coding
// a run may admit, so that coding streams in parallel stays near the peak
// memory of coding them one after another.
#pragma once

#include <cstdint>
#include <memory>

#include "common/memory_budget.h"

namespace qel {

// Estimated bytes that coding `size` bytes with `backend` at `preset` touches
// beyond its input and output: for xz the match finder grows with the input
// up to the preset's dictionary (preset 9: up to about 670 MiB); zstd's
// context for that level and size; nothing for stored.
std::uint64_t backend_coding_memory(std::uint64_t size, int backend, int preset);

// The limit of a budget for codings run side by side in a run that holds
// `held_bytes` of data anyway and whose largest single coding needs
// `largest_coding`: one and a half times what the same run needs serially,
// less what it holds either way, so the parallel peak stays within about
// 1.5 times the serial one.
std::uint64_t side_by_side_coding_limit(std::uint64_t largest_coding, std::uint64_t held_bytes);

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
