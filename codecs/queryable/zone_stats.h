// What the encoder learns about one column of one row group while it writes:
// whether every cell that holds anything reads as an integer or a decimal in
// its plain form (see plain_int_text), the numeric and text bounds, so the
// column type and the zone map can be settled at the end. Absent cells (JSON
// nulls) and empty ones hold no value: a column of numbers with missing
// values stays numeric, and its zone bounds cover the numbers alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/queryable/queryable_format.h"

namespace qel {

// Text zones keep at most this many leading bytes: a cut minimum still bounds
// from below; a maximum longer than this is dropped (absent).
inline constexpr std::size_t TEXT_ZONE_MAX = 64;

struct ZoneStats {
  std::uint64_t count = 0;   // cells present (absent cells are qjson nulls)
  std::uint64_t filled = 0;  // present cells that are not empty
  bool any_absent = false;
  bool all_int = true;
  bool all_dec = true;
  bool has_int = false, has_dec = false, has_text = false;
  bool pos_inf = false, neg_inf = false;
  bool text_max_exact = true;
  std::int64_t int_min = 0, int_max = 0;
  double dec_min = 0, dec_max = 0;  // finite cells only; NaN never matches a bound
  std::string text_min, text_max;   // prefixes of at most TEXT_ZONE_MAX bytes

  void add(std::optional<std::string_view> cell);
  void merge(const ZoneStats& other);

  // The type these cells allow: T_INT, T_DEC or T_TEXT (T_TEXT without a
  // single cell that holds anything).
  int column_type() const;
  bool numeric() const { return column_type() != T_TEXT; }
  // The zone bounds under the chosen column type.
  ZoneValue zone_min(int type) const;
  ZoneValue zone_max(int type) const;
};

// A cell the header rule takes for a number: any integer or decimal form
// (a header row holds none).
bool is_number_cell(std::string_view cell);

}  // namespace qel
