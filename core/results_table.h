// The codec framework's small results table: input size, the framework
// output and an optional baseline, with ratios against the input.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

namespace qel::framework {

// Rows are 50 characters wide when every value fits. An input size of 0
// raises DivisionByZero after the input row; with a baseline, an output size
// of 0 raises it after the baseline row. A baseline of 0 counts as none.
void print_results(const std::string& label, std::int64_t input_size, std::int64_t output_size,
                   std::optional<std::int64_t> baseline_size = std::nullopt, std::ostream& out = std::cout);

}  // namespace qel::framework
