// Arrow's compute functions (sorting, casts) are registered once per process
// before their first use.
#pragma once

#include <mutex>

#include <arrow/compute/initialize.h>

#include "readers/arrow_status.h"

namespace qel {

inline void ensure_arrow_compute() {
  static std::once_flag once;
  std::call_once(once, [] { check_arrow(arrow::compute::Initialize()); });
}

}  // namespace qel
