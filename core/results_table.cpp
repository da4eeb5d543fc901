// Formatting of the results table.
#include "core/results_table.h"

#include "common/errors.h"
#include "common/printed_forms.h"

namespace qel::framework {
namespace {

// A zero divisor throws instead of yielding an infinite ratio.
double quotient(std::int64_t a, std::int64_t b) {
  if (b == 0) throw DivisionByZero("division by zero");
  return static_cast<double>(a) / static_cast<double>(b);
}

double percent(std::int64_t part, std::int64_t whole) { return quotient(part, whole) * 100.0; }

// The widths are 25+1+12+4+7+1, so a row is 50 characters when its values fit.
std::string size_row(const std::string& label, std::int64_t size, std::int64_t input_size) {
  std::string head = pad_right(label, 25) + " " + pad_left(with_commas(size), 12) + " B  ";
  return head + pad_left(fixed(percent(size, input_size), 2), 7) + "%";
}

}  // namespace

void print_results(const std::string& label, std::int64_t input_size, std::int64_t output_size,
                   std::optional<std::int64_t> baseline_size, std::ostream& out) {
  out << "\n" << pad_right("Source", 25) << " " << pad_left("Size", 15) << " " << pad_left("Ratio", 8) << "\n";
  out << std::string(50, '-') << "\n";
  out << pad_right("Input", 25) << " " << pad_left(with_commas(input_size), 12) << " B  " << pad_left("100.0%", 8)
      << "\n";
  // With an input size of 0, this throws after the header and input rows are already written.
  out << size_row(label, output_size, input_size) << "\n";
  // A baseline of 0 is skipped like an absent one.
  if (baseline_size && *baseline_size != 0) {
    const std::int64_t baseline = *baseline_size;
    out << size_row("Baseline", baseline, input_size) << "\n";
    // The margin is computed before anything of its line is printed.
    if (output_size < baseline) {
      // For example, with baseline 200 and output 150, 200/150-1 prints "33.3".
      const std::string margin = fixed((quotient(baseline, output_size) - 1) * 100, 1);
      out << "\n  QEL beats baseline by " << margin << "%\n";
    } else {
      // Equal sizes land here and print "0.0%".
      const std::string margin = fixed((quotient(output_size, baseline) - 1) * 100, 1);
      out << "\n  Baseline beats QEL by " << margin << "%\n";
    }
  }
  out.flush();
}

}  // namespace qel::framework
