// The room a process's own limits leave it to map: `ulimit -v`
// (RLIMIT_AS) bounds all it maps, RLIMIT_DATA its heap and private maps.
// Work that would take much of it claims its room before it starts, so that
// it fails at once, with a reason, where the room is not there, and so that
// work started side by side cannot each count on the same room.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel {

// The bytes the process may still map under the tighter of the two limits,
// or nothing when neither is set (or /proc cannot say what it maps).
std::optional<std::uint64_t> address_space_left();

// The room work on the calling thread has under the process's limits: what
// they leave to map, and what the heaps already hold that this thread can
// reuse (reusable_heap_room, heap_policy.h): memory the heaps hold free
// counts under either limit, address space a heap of this thread's has
// reserved and not made usable yet only under the address-space limit (a
// data limit counts it once it is made usable). Memory another thread's heap
// holds is not room here: this thread cannot have it. Nothing when neither
// limit is set (or /proc cannot say what the process maps).
std::optional<std::uint64_t> room_left();

// Room held for one piece of work while the object lives, the work being
// done on the thread that makes the claim: the room left (room_left) is
// counted as less by what other claims hold, so two pieces of work that each
// fit the room left cannot both start when together they do not. (A claim
// counts whole until it goes, also once its work has taken part of it,
// which the room left already shows: work beside it is refused sooner
// rather than later.) Nothing is checked nor held when no limit is set.
// Thread-safe.
class AddressSpaceClaim {
 public:
  // Throws OutOfMemory when the room left is less than `bytes` beside the
  // other claims: "not enough memory left to <work>: it needs about N MiB,
  // the process's limits leave M MiB" (M beside the other claims).
  AddressSpaceClaim(std::uint64_t bytes, const std::string& work);
  AddressSpaceClaim(const AddressSpaceClaim&) = delete;
  AddressSpaceClaim& operator=(const AddressSpaceClaim&) = delete;
  ~AddressSpaceClaim();

 private:
  std::uint64_t held_ = 0;
};

// The check of AddressSpaceClaim alone, holding nothing afterwards.
void require_address_space(std::uint64_t bytes, const std::string& work);

}  // namespace qel
