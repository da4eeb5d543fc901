// The process-wide budget of block codings, and which budget a coding asks.
#include "codecs/queryable/block_coding_budget.h"

namespace qel {

MemoryBudget& block_coding_budget() {
  static MemoryBudget budget(std::uint64_t{512} << 20);
  return budget;
}

BlockCodingGrant::BlockCodingGrant(std::uint64_t bytes)
    : ambient_(ambient_coding_budget()), grant_((ambient_ ? *ambient_ : block_coding_budget()).acquire(bytes)) {}

}  // namespace qel
