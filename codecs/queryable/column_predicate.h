// One column's predicate, read once against the column's type and then
// tested on row groups (zone bounds, bloom filter) and on cells.
//
// Forms: [lo, hi] with null or "" for an open side, inclusive; or
// ["=", value]; ["=", null] matches JSON nulls only. A numeric column (int
// or decimal) compares by exact value: bounds are integers, decimals or
// exponent forms of any length ("1e3", "-9223372036854775809",
// "0.1000000000000000001"), JSON numbers by their exact value; a bound that
// is no number is refused with InvalidValue. An absent or empty cell in a
// numeric column holds no number and matches no range and no equality
// (an absent one still matches ["=", null]). A text column compares bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codecs/queryable/exact_number.h"
#include "codecs/queryable/queryable_format.h"

namespace qel {

using QueryValue = nlohmann::ordered_json;

class ColumnPredicate {
 public:
  // `type`: the column's T_TEXT, T_INT or T_DEC. InvalidValue for a
  // predicate of another form or a bound the column cannot compare with.
  ColumnPredicate(std::size_t column, const QueryValue& predicate, int type);

  std::size_t column() const { return column_; }
  int type() const { return type_; }
  bool numeric() const { return type_ != T_TEXT; }
  bool equality() const { return equality_; }
  bool matches_null() const { return eq_null_; }
  // No cell of the column can match (an empty range, a not-a-number side,
  // an integer column asked for a fraction).
  bool impossible() const { return impossible_; }

  // Whether a row group may hold a matching cell: false only when its zone
  // bounds (or, for a text equality, its bloom filter; empty: none) rule
  // every cell out.
  bool group_may_match(const IndexEntry& entry, std::string_view bloom) const;

  // One cell as a query sees it (absent: a JSON null). A cell of a numeric
  // column that is neither empty nor a number raises QELError (a damaged
  // block).
  bool matches(std::optional<std::string_view> cell) const;

  // A numeric column's cell holding value x 10^-scale (0 <= scale <= 18).
  bool matches_scaled(std::int64_t value, int scale) const {
    const Interval& in = scaled_[static_cast<std::size_t>(scale)];
    return value >= in.lo && value <= in.hi;
  }

 private:
  struct Interval {
    std::int64_t lo = 1, hi = 0;  // empty unless lo <= hi
  };
  bool number_matches(std::string_view cell) const;

  std::size_t column_ = 0;
  int type_ = T_TEXT;
  bool equality_ = false;
  bool eq_null_ = false;
  bool impossible_ = false;
  // Text columns: the sides as text.
  bool lo_open_ = true, hi_open_ = true;
  std::string lo_text_, hi_text_;
  // Numeric columns: the sides exactly, and per scale the integers
  // ceil(lo x 10^scale) .. floor(hi x 10^scale) a value at that scale must
  // lie within.
  std::optional<ExactNumber> lo_, hi_;
  std::array<Interval, 19> scaled_{};
};

// Whether every cell a numeric zone covers lies below x (`zmax`, the zone's
// maximum) or above x (`zmin`); false for an absent zone bound or NaN.
// Exact for integer zones; a decimal zone (the double nearest to its
// extreme cell) is compared with the double nearest to x, which rounding's
// order makes safe.
bool zone_below(const ZoneValue& zmax, const ExactNumber& x);
bool zone_above(const ZoneValue& zmin, const ExactNumber& x);

// A bound as a number, exactly: booleans as 0 and 1, JSON numbers by their
// value, texts (blanks and tabs around them ignored) by ExactNumber::parse;
// InvalidValue for anything else, naming `column`.
ExactNumber numeric_bound(const QueryValue& value, std::size_t column);

}  // namespace qel
