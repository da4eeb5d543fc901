// The process-wide budget of block codings.
#include "modules/qblock/block_coding_budget.h"

namespace qel {

MemoryBudget& block_coding_budget() {
  static MemoryBudget budget(std::uint64_t{512} << 20);
  return budget;
}

}  // namespace qel
