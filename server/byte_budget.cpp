/*
 * Counts taken bytes without a lock, refusing any take that would push the count past the limit.
 */
#include "server/byte_budget.h"

namespace qel::http {

bool ByteBudget::try_take(std::size_t bytes) {
  std::size_t used = in_use_.load();
  // When another thread changes the count first, compare_exchange_weak reloads `used` and the fit
  // is checked again.
  do {
    // Compared as limit minus bytes so no sum can overflow; with limit 100, used 80 and bytes 30,
    // 80 > 70 refuses.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!in_use_.compare_exchange_weak(used, used + bytes));
  return true;
}

void ByteBudget::give_back(std::size_t bytes) { in_use_.fetch_sub(bytes); }

}  // namespace qel::http
