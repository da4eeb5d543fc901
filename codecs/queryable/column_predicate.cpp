// Reading a predicate once and testing it on zones and cells, exactly.
#include "codecs/queryable/column_predicate.h"

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/printed_forms.h"
#include "codecs/queryable/bloom_filter.h"
#include "codecs/queryable/cell_values.h"

namespace qel {

namespace {

// Booleans become "true"/"false", floats go through repr_float, and integers through dump. A text
// column compares these strings bytewise, so the bound 10 sorts below "9".
std::string text_of(const QueryValue& v, std::size_t col) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return repr_float(v.get<double>());
  if (v.is_number()) return v.dump();
  throw InvalidValue("bound " + v.dump() + " for column " + std::to_string(col) + " is neither a number nor a text");
}

// "[-]digits[.digits]" with at most 18 digits in all: the digits as one
// integer and the count after the point. Anything else is left to the
// exact reading.
bool scaled_decimal(std::string_view cell, std::int64_t& value, int& scale) {
  // "-12.50" gives v = 1250 with 4 digits and fraction 2, so value -1250 at scale 2. "12."
  // (fraction 0), ".5" (no digit before the point), "1e3" and "+1" are refused. The 18-digit cap
  // keeps v below 10^18, within int64.
  std::size_t p = cell.size() > 0 && cell[0] == '-' ? 1 : 0;
  const bool negative = p == 1;
  std::int64_t v = 0;
  int digits = 0, fraction = -1;
  for (; p < cell.size(); ++p) {
    const char c = cell[p];
    if (is_ascii_digit(c)) {
      if (++digits > 18) return false;
      v = v * 10 + (c - '0');
      if (fraction >= 0) ++fraction;
    } else if (c == '.' && fraction < 0 && digits > 0) {
      fraction = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || fraction == 0) return false;
  value = negative ? -v : v;
  scale = fraction < 0 ? 0 : fraction;
  return true;
}

[[noreturn]] void corrupt_cell() { throw QELError("corrupt block (non-numeric cell in a numeric column)"); }

}  // namespace

// Integer zones compare exactly. A decimal zone holds the double nearest to
// its cell, and rounding keeps order: a zone maximum below the double
// nearest to x means every cell lies below x (and likewise above).
bool zone_below(const ZoneValue& zmax, const ExactNumber& x) {
  // compare yields no value when x is NaN, which counts as not below.
  if (const auto* i = std::get_if<std::int64_t>(&zmax)) return ExactNumber::of_int(*i).compare(x) == -1;
  if (const auto* d = std::get_if<double>(&zmax)) return *d < x.nearest_double();
  return false;
}

bool zone_above(const ZoneValue& zmin, const ExactNumber& x) {
  if (const auto* i = std::get_if<std::int64_t>(&zmin)) return ExactNumber::of_int(*i).compare(x) == 1;
  if (const auto* d = std::get_if<double>(&zmin)) return *d > x.nearest_double();
  return false;
}

// Unsigned is tested before integer because nlohmann's is_number_integer is also true for unsigned
// values. Values above INT64_MAX need of_uint.
ExactNumber numeric_bound(const QueryValue& v, std::size_t col) {
  if (v.is_boolean()) return ExactNumber::of_int(v.get<bool>() ? 1 : 0);
  if (v.is_number_unsigned()) return ExactNumber::of_uint(v.get<std::uint64_t>());
  if (v.is_number_integer()) return ExactNumber::of_int(v.get<std::int64_t>());
  if (v.is_number_float()) return ExactNumber::of_double(v.get<double>());
  if (v.is_string()) {
    if (auto n = ExactNumber::parse(trim(v.get_ref<const std::string&>(), SPACE_AND_TAB))) return *n;
    throw InvalidValue("non-numeric bound " + repr_text(v.get<std::string>()) + " for numeric column " +
                       std::to_string(col));
  }
  throw InvalidValue("bound " + v.dump() + " for column " + std::to_string(col) + " is neither a number nor a text");
}

ColumnPredicate::ColumnPredicate(std::size_t column, const QueryValue& p, int type) : column_(column), type_(type) {
  if (!p.is_array() || p.size() != 2)
    throw InvalidValue("predicate for column " + std::to_string(column) + " must be [lo, hi] or ['=', value], not " +
                       p.dump());
  // One side: open, or its number (numeric columns) or text.
  auto side = [&](const QueryValue& v, bool range_side, bool& open, std::optional<ExactNumber>& number,
                  std::string& text) {
    // null opens either side. An empty text opens only a range side, so ["=", ""] on a text column
    // asks for empty cells.
    if (v.is_null() || (range_side && v.is_string() && v.get_ref<const std::string&>().empty())) return;
    open = false;
    if (numeric())
      number = numeric_bound(v, column);
    else
      text = text_of(v, column);
  };
  // Equality copies its one side to both, so the zone, scaled and cell checks below serve ranges
  // and equality alike. ["=", null] sets neither side.
  if (p[0].is_string() && p[0].get_ref<const std::string&>() == "=") {
    equality_ = true;
    if (p[1].is_null()) {
      eq_null_ = true;
    } else {
      side(p[1], false, lo_open_, lo_, lo_text_);
      hi_open_ = lo_open_;
      hi_ = lo_;
      hi_text_ = lo_text_;
    }
  } else {
    side(p[0], true, lo_open_, lo_, lo_text_);
    side(p[1], true, hi_open_, hi_, hi_text_);
  }
  if (!numeric() || eq_null_) return;
  for (int s = 0; s < static_cast<int>(scaled_.size()); ++s) {
    // For each scale s, these are the integers a value at s must lie between. For [1.25, 3] at
    // scale 1, they are ceil(12.5) = 13 .. floor(30) = 30, so "1.3" (13) matches and "1.2" (12)
    // does not. When either side has no such integer, the interval keeps its empty default.
    std::optional<std::int64_t> lo = lo_ ? lo_->scaled_ceil(s) : std::optional<std::int64_t>(INT64_MIN);
    std::optional<std::int64_t> hi = hi_ ? hi_->scaled_floor(s) : std::optional<std::int64_t>(INT64_MAX);
    if (lo && hi) scaled_[static_cast<std::size_t>(s)] = Interval{*lo, *hi};
  }
  const bool nan_side = (lo_ && lo_->is_nan()) || (hi_ && hi_->is_nan());
  const std::optional<int> order = lo_ && hi_ ? lo_->compare(*hi_) : std::optional<int>(-1);
  // An integer column asked for ["=", 2.5] gets ceil 3 > floor 2 at scale 0, so it is impossible.
  // A NaN side leaves order unset, which nan_side covers.
  impossible_ = nan_side || (order && *order > 0) || (type_ == T_INT && scaled_[0].lo > scaled_[0].hi);
}

bool ColumnPredicate::group_may_match(const IndexEntry& e, std::string_view bloom) const {
  if (eq_null_) return true;  // zones say nothing of nulls
  if (impossible_) return false;
  if (numeric()) {
    // Only a zone whose maximum lies wholly below lo (or minimum above hi) is skipped. Absent zone
    // bounds fall through to true.
    if (lo_ && zone_below(e.zmax, *lo_)) return false;
    if (hi_ && zone_above(e.zmin, *hi_)) return false;
    return true;
  }
  const auto* zmin = std::get_if<std::string>(&e.zmin);
  const auto* zmax = std::get_if<std::string>(&e.zmax);
  // std::string comparison orders bytes, the same order matches uses on cells.
  if (!lo_open_ && zmax && *zmax < lo_text_) return false;
  // A cut minimum is a prefix of the true one, so it still bounds from below.
  if (!hi_open_ && zmin && *zmin > hi_text_) return false;
  // The bloom filter is only consulted for equality, with the hash of the exact text sought.
  if (equality_ && !bloom.empty() && !bloom_may_contain(bloom, bloom_hash(lo_text_))) return false;
  return true;
}

bool ColumnPredicate::number_matches(std::string_view cell) const {
  // Integer columns hold only int64 texts, so any other cell is treated as damage rather than a
  // mismatch.
  if (type_ == T_INT) {
    const std::optional<std::int64_t> v = parse_int64_cell(cell);
    if (!v) corrupt_cell();
    return *v >= scaled_[0].lo && *v <= scaled_[0].hi;
  }
  std::int64_t value = 0;
  int scale = 0;
  // Plain decimals take the precomputed scaled interval. Exponents, a "+", or more than 18 digits
  // fall to the exact comparison.
  if (scaled_decimal(cell, value, scale)) return matches_scaled(value, scale);
  const std::optional<ExactNumber> n = ExactNumber::parse(cell);
  if (!n) corrupt_cell();
  if (lo_) {
    const std::optional<int> c = n->compare(*lo_);
    // An unordered comparison (NaN) matches nothing.
    if (!c || *c < 0) return false;
  }
  if (hi_) {
    const std::optional<int> c = n->compare(*hi_);
    if (!c || *c > 0) return false;
  }
  return true;
}

bool ColumnPredicate::matches(std::optional<std::string_view> cell) const {
  // An absent cell matches only ["=", null], and ["=", null] matches only absent cells.
  if (!cell) return eq_null_;
  if (eq_null_) return false;
  if (numeric()) return !cell->empty() && number_matches(*cell);
  if (equality_) return *cell == lo_text_;  // the same as both sides, in one comparison
  if (!lo_open_ && *cell < lo_text_) return false;
  if (!hi_open_ && *cell > hi_text_) return false;
  return true;
}

}  // namespace qel
