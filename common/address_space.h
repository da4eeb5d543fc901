// The room a process's own limits leave it to map: `ulimit -v`
// (RLIMIT_AS) bounds all it maps, RLIMIT_DATA its heap and private maps.
// Some libraries end the process, rather than fail, when an allocation finds
// no memory; work is handed to them only when their room is there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel {

// The bytes the process may still map under the tighter of the two limits,
// or nothing when neither is set (or /proc cannot say what it maps).
std::optional<std::uint64_t> address_space_left();

// Throws OutOfMemory when the limits leave less than `bytes`; `work` names
// what could not start, as in "not enough memory left to <work> ...".
void require_address_space(std::uint64_t bytes, const std::string& work);

}  // namespace qel
