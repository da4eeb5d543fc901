// Accumulating per-group column statistics for types and zone maps.
#include "codecs/queryable/zone_stats.h"

#include <cmath>

#include "codecs/queryable/cell_values.h"

namespace qel {

namespace {

// Widens the text bounds by one value's kept bytes, where `whole` says whether those bytes are the
// entire cell. The first call seeds both bounds. Later calls keep `text_max_exact` true only while
// the current maximum is a complete value, so zone_max can drop a maximum that stands for
// something longer.
void add_text_bounds(ZoneStats& z, std::string_view prefix, bool whole) {
  if (!z.has_text) {
    z.text_min = std::string(prefix);
    z.text_max = std::string(prefix);
    z.text_max_exact = whole;
    z.has_text = true;
    return;
  }
  // A cut prefix is never greater than its full cell, so it can lower the minimum with no loss;
  // only the maximum needs the exactness flag.
  if (prefix < z.text_min) z.text_min = std::string(prefix);
  int c = prefix.compare(z.text_max);
  if (c > 0) {
    z.text_max = std::string(prefix);
    z.text_max_exact = whole;
  } else if (c == 0) {
    // An equal prefix from a cut cell means the true value lies above `text_max`. Example: the max
    // is "abc" (exact), then a 70-byte cell whose kept bytes also read "abc" arrives, and the flag
    // turns false.
    z.text_max_exact = z.text_max_exact && whole;
  }
}

}  // namespace

// Absent cells only set `any_absent`. Empty cells are counted and widen the text bounds with "",
// but they never touch the numeric flags, so a column stays numeric despite gaps.
void ZoneStats::add(std::optional<std::string_view> cell) {
  if (!cell) {
    any_absent = true;
    return;
  }
  ++count;
  std::string_view v = *cell;
  // Example: a 70-byte cell keeps its first 64 bytes and passes whole = false; a 64-byte cell
  // stays whole.
  bool whole = v.size() <= TEXT_ZONE_MAX;
  add_text_bounds(*this, whole ? v : v.substr(0, TEXT_ZONE_MAX), whole);
  if (v.empty()) return;
  ++filled;
  // Once a filled cell fails either the plain-form check or the parse, `all_int` stays false and
  // later cells are not parsed as integers at all.
  if (all_int) {
    if (auto i = plain_int_text(v) ? parse_int64_cell(v) : std::nullopt) {
      if (!has_int || *i < int_min) int_min = *i;
      if (!has_int || *i > int_max) int_max = *i;
      has_int = true;
    } else {
      all_int = false;
    }
  }
  if (all_dec) {
    if (auto d = plain_decimal_text(v) ? parse_decimal_cell(v) : std::nullopt) {
      // Infinities only raise a flag that later voids that side of the decimal zone. NaN is
      // skipped, yet `all_dec` stays true.
      if (std::isinf(*d)) {
        (*d > 0 ? pos_inf : neg_inf) = true;
      } else if (!std::isnan(*d)) {
        if (!has_dec || *d < dec_min) dec_min = *d;
        if (!has_dec || *d > dec_max) dec_max = *d;
        has_dec = true;
      }
    } else {
      all_dec = false;
    }
  }
}

// Sums the counts, ANDs the all-* flags, ORs the absence and infinity flags, and widens each bound
// the other side holds.
void ZoneStats::merge(const ZoneStats& o) {
  count += o.count;
  filled += o.filled;
  any_absent = any_absent || o.any_absent;
  all_int = all_int && o.all_int;
  all_dec = all_dec && o.all_dec;
  if (o.has_int) {
    if (!has_int || o.int_min < int_min) int_min = o.int_min;
    if (!has_int || o.int_max > int_max) int_max = o.int_max;
    has_int = true;
  }
  if (o.has_dec) {
    if (!has_dec || o.dec_min < dec_min) dec_min = o.dec_min;
    if (!has_dec || o.dec_max > dec_max) dec_max = o.dec_max;
    has_dec = true;
  }
  pos_inf = pos_inf || o.pos_inf;
  neg_inf = neg_inf || o.neg_inf;
  if (o.has_text) {
    // The minimum goes in as whole and the maximum goes in second. On a tie the other side's
    // exactness is then ANDed in, so a cut maximum stays marked inexact.
    add_text_bounds(*this, o.text_min, true);
    add_text_bounds(*this, o.text_max, o.text_max_exact);
  }
}

int ZoneStats::column_type() const {
  // With no filled cell, `all_int` is still true from its initial value, so this check keeps
  // all-empty columns as text.
  if (filled == 0) return T_TEXT;
  if (all_int) return T_INT;
  if (all_dec) return T_DEC;
  return T_TEXT;
}

ZoneValue ZoneStats::zone_min(int type) const {
  if (type == T_INT) return has_int ? ZoneValue{int_min} : ZoneValue{};
  // A -inf cell leaves no finite lower bound, so the minimum is empty; an empty ZoneValue means no
  // bound on that side.
  if (type == T_DEC) return (has_dec && !neg_inf) ? ZoneValue{dec_min} : ZoneValue{};
  return has_text ? ZoneValue{text_min} : ZoneValue{};
}

ZoneValue ZoneStats::zone_max(int type) const {
  if (type == T_INT) return has_int ? ZoneValue{int_max} : ZoneValue{};
  if (type == T_DEC) return (has_dec && !pos_inf) ? ZoneValue{dec_max} : ZoneValue{};
  // A maximum built from a cut prefix could lie below real values, so it is dropped.
  return (has_text && text_max_exact) ? ZoneValue{text_max} : ZoneValue{};
}

// Unlike add, this skips the plain-form checks and accepts any form the parsers take.
bool is_number_cell(std::string_view cell) { return parse_int64_cell(cell) || parse_decimal_cell(cell); }

}  // namespace qel
