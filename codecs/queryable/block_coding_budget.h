// Memory that block codings running side by side may hold at once (their
// models, encoders' tables and buffers), shared by every queryable encoder
// of the process: well above what a few xz encoders sized to their blocks
// take, and small beside a whole-file xz -9 coding (some 670 MiB).
#pragma once

#include <cstdint>
#include <memory>

#include "common/memory_budget.h"

namespace qel {

MemoryBudget& block_coding_budget();

// One block coding's admission. Inside a run that set an ambient budget (a
// compress whose raw alternative and trials run beside the encode), block
// codings count against that budget, so the run's peak stays within its one
// limit; elsewhere they use the process-wide block budget above.
class BlockCodingGrant {
 public:
  explicit BlockCodingGrant(std::uint64_t bytes);
  BlockCodingGrant(const BlockCodingGrant&) = delete;
  BlockCodingGrant& operator=(const BlockCodingGrant&) = delete;

 private:
  std::shared_ptr<MemoryBudget> ambient_;  // kept alive while the grant is held
  MemoryBudget::Grant grant_;
};

}  // namespace qel
