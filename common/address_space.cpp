// The room under the process's limits, from getrlimit, /proc/self/status and
// what the heaps hold, and the room claimed by work in progress.
#include "common/address_space.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/errors.h"
#include "common/heap_policy.h"
#include "common/saturating.h"

namespace qel {
namespace {

// A "Name:   N kB" line of /proc/self/status, in bytes.
std::optional<std::uint64_t> status_bytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(name.size() + 1));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib << 10;
    return std::nullopt;
  }
  return std::nullopt;
}

// What `limit` leaves beside `in_use` (the status line that counts toward
// it), or nothing when it is not set.
std::optional<std::uint64_t> left_under(int resource, const std::string& in_use) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::optional<std::uint64_t> used = status_bytes(in_use);
  if (!used) return std::nullopt;
  const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
  return cap > *used ? cap - *used : 0;
}

// What the claims in progress hold, all together.
std::mutex claims_mutex;
std::uint64_t claimed = 0;

}  // namespace

std::optional<std::uint64_t> address_space_left() {
  const std::optional<std::uint64_t> all = left_under(RLIMIT_AS, "VmSize");
  const std::optional<std::uint64_t> data = left_under(RLIMIT_DATA, "VmData");
  if (all && data) return std::min(*all, *data);
  return all ? all : data;
}

std::optional<std::uint64_t> room_left() {
  std::optional<std::uint64_t> all = left_under(RLIMIT_AS, "VmSize");
  std::optional<std::uint64_t> data = left_under(RLIMIT_DATA, "VmData");
  if (!all && !data) return std::nullopt;
  // What the heaps hold free is mapped, and counted as taken by both
  // figures; what a heap has reserved only by the process's size.
  const HeapRoom heaps = reusable_heap_room();
  if (all) *all = saturating_sum(*all, saturating_sum(heaps.free_bytes, heaps.reserved_bytes));
  if (data) *data = saturating_sum(*data, heaps.free_bytes);
  if (all && data) return std::min(*all, *data);
  return all ? all : data;
}

AddressSpaceClaim::AddressSpaceClaim(std::uint64_t bytes, const std::string& work) {
  const std::optional<std::uint64_t> left = room_left();
  if (!left) return;
  std::lock_guard<std::mutex> lock(claims_mutex);
  const std::uint64_t beside_others = *left > claimed ? *left - claimed : 0;
  if (beside_others < bytes)
    throw OutOfMemory("not enough memory left to " + work + ": it needs about " + std::to_string((bytes >> 20) + 1) +
                      " MiB, the process's limits leave " + std::to_string(beside_others >> 20) + " MiB");
  claimed += bytes;
  held_ = bytes;
}

AddressSpaceClaim::~AddressSpaceClaim() {
  if (held_ == 0) return;
  std::lock_guard<std::mutex> lock(claims_mutex);
  claimed -= held_;
}

void require_address_space(std::uint64_t bytes, const std::string& work) {
  const AddressSpaceClaim checked(bytes, work);
}

}  // namespace qel
