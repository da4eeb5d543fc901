// The value columns of the template engine: the texts cut out of the lines'
// templates, one column per template context, each coded on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_reader.h"

namespace qel {

// The back-end preset of the quick trials that pick a column's form: fast,
// and close enough in how it ranks the forms.
inline constexpr int TRIAL_PRESET = 1;

// One column's values (none holds a newline) as bytes: plain text, a
// dictionary of the distinct values and their indexes, or integers in
// binary, whichever a quick trial of the back-end finds smallest.
std::string encode_value_column(const std::vector<std::string_view>& values);

// The values as text, newline after each: the form any column can take.
std::string text_form(const std::vector<std::string_view>& values);

// Gives a coded column's values back in order.
class ValueColumnReader {
 public:
  explicit ValueColumnReader(std::string_view coded);
  // Appends the next value; QELError once the column is used up.
  void next(std::string& out);
  // QELError when values are left over.
  void expect_end() const;

 private:
  std::string_view take_line();

  std::string_view rest_;
  std::uint8_t mode_ = 0;
  std::vector<std::string_view> dictionary_;
  std::int64_t previous_ = 0;
};

}  // namespace qel
