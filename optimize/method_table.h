// The fixed table of transforms under the method ids stored in the column
// container. Its order is the search order, and the earlier of two equally
// small candidates wins, so identity wins every tie.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "optimize/difference_transforms.h"

namespace qel::optimize {

struct Method {
  std::string_view name;
  Transformed (*encode)(std::span<const std::int64_t> x);
  // (params, residual, n): the residual holds exactly n values.
  Column (*decode)(std::string_view params, Column r, std::uint64_t n);
};

// Every method, ids ascending.
std::span<const Method> METHODS();
// The method of a stored id; KeyLookup for an id the table does not hold.
const Method& method_by_id(std::uint64_t id);

}  // namespace qel::optimize
