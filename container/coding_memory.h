// How much memory one back-end coding takes, and how much side-by-side coding
// a run may admit, so that coding streams in parallel stays near the peak
// memory of coding them one after another.
#pragma once

#include <cstdint>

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

}  // namespace qel
