// Memory that block codings running side by side may hold at once (their
// models, encoders' tables and buffers), shared by every queryable encoder
// of the process: well above what a few xz encoders sized to their blocks
// take, and small beside a whole-file xz -9 coding (some 670 MiB).
#pragma once

#include "common/memory_budget.h"

namespace qel {

MemoryBudget& block_coding_budget();

}  // namespace qel
