// The zone-map catalog: listing, entries, pruning and the combined scan.
#include "readers/qel_catalog.h"

#include <algorithm>

#include "common/errors.h"
#include "common/path_glob.h"
#include "common/py_text.h"
#include "codecs/queryable/column_predicate.h"
#include "codecs/queryable/exact_number.h"
#include "readers/column_reference.h"
#include "readers/range_reader.h"

namespace qel {
namespace {

// -1, 0 or 1 between two numeric zone bounds of one column (both int64 or
// both double); nullopt for an absent one.
std::optional<int> compare_zones(const ZoneValue& a, const ZoneValue& b) {
  // Bounds of different types (int64 against double), or an absent one, compare as nullopt.
  // column_bounds then leaves its running bound as it was.
  const auto* ai = std::get_if<std::int64_t>(&a);
  const auto* bi = std::get_if<std::int64_t>(&b);
  if (ai && bi) return *ai < *bi ? -1 : (*ai > *bi ? 1 : 0);
  const auto* ad = std::get_if<double>(&a);
  const auto* bd = std::get_if<double>(&b);
  if (ad && bd) return *ad < *bd ? -1 : (*ad > *bd ? 1 : 0);
  return std::nullopt;
}

// An absent bound becomes JSON null.
nlohmann::ordered_json zone_json(const ZoneValue& z) {
  if (const auto* i = std::get_if<std::int64_t>(&z)) return *i;
  if (const auto* d = std::get_if<double>(&z)) return *d;
  return nullptr;
}

// Smallest minimum and largest maximum over the groups. A group of an
// integer column without bounds holds no number (only empty or absent
// cells) and is passed over; any other missing bound leaves the column
// without bounds, so it never prunes.
std::optional<ZoneBounds> column_bounds(const RangeReader& reader, std::uint64_t col) {
  // Index entries are laid out group after group, each group holding one entry per column. Entry k
  // = g * ncols + col, so ncols 3, group 2, column 1 is entry 7. An index shorter than nrg * ncols
  // raises IndexLookup.
  const QueryMeta& m = reader.meta();
  const std::vector<IndexEntry>& entries = reader.entries();
  const bool integer = m.coltypes[static_cast<std::size_t>(col)] == T_INT;
  std::optional<ZoneBounds> b;
  for (std::uint64_t g = 0; g < m.nrg; ++g) {
    const std::uint64_t k = g * m.ncols + col;
    if (k >= entries.size()) throw IndexLookup("zone-map entry out of range");
    const IndexEntry& e = entries[static_cast<std::size_t>(k)];
    const bool lo = !std::holds_alternative<std::monostate>(e.zmin);
    const bool hi = !std::holds_alternative<std::monostate>(e.zmax);
    // An integer group with neither bound is skipped. A group with only one bound, or a decimal
    // group missing either, gives the whole column no bounds.
    if (integer && !lo && !hi) continue;
    if (!lo || !hi) return std::nullopt;
    // The first usable group seeds both ends. Later groups only widen them, and a bound of the
    // other numeric type is ignored.
    if (!b) {
      b = ZoneBounds{e.zmin, e.zmax};
      continue;
    }
    if (auto c = compare_zones(e.zmin, b->first); c && *c < 0) b->first = e.zmin;
    if (auto c = compare_zones(e.zmax, b->second); c && *c > 0) b->second = e.zmax;
  }
  // With no row groups, or every integer group skipped, `b` stays empty, and entry_of records no
  // bounds for the column.
  return b;
}

CatalogEntry entry_of(const std::string& path, const RangeReader& reader) {
  const QueryMeta& m = reader.meta();
  CatalogEntry e;
  e.path = path;
  e.kind = reader.kind();
  e.ncols = m.ncols;
  e.names = reader.column_names();
  e.coltypes = m.coltypes;
  e.rows = m.nlines;
  // Rows parsed from a tail have no zones, so such a file is never pruned
  // by its groups' bounds.
  for (std::uint64_t c = 0; c < m.ncols && c < m.coltypes.size() && !m.tail_may_hold_rows(); ++c) {
    if (m.coltypes[c] != T_INT && m.coltypes[c] != T_DEC) continue;
    if (auto b = column_bounds(reader, c)) e.bounds.emplace(static_cast<std::int64_t>(c), std::move(*b));
  }
  e.size = reader.file_size();
  return e;
}

// A predicate value as an exact number, by the rules of _num.
std::optional<ExactNumber> predicate_number(const QueryValue& x) {
  // A boolean counts as 0 or 1. Unsigned values are tested before signed ones, so a value above
  // the int64 range goes through uint64.
  if (x.is_boolean()) return ExactNumber::of_int(x.get<bool>() ? 1 : 0);
  if (x.is_number_unsigned()) return ExactNumber::of_uint(x.get<std::uint64_t>());
  if (x.is_number_integer()) return ExactNumber::of_int(x.get<std::int64_t>());
  if (x.is_number_float()) return ExactNumber::of_double(x.get<double>());
  if (!x.is_string()) return std::nullopt;
  std::u32string text = py::decode_utf8_replace(x.get_ref<const std::string&>());
  // The last character is dropped whether or not it is a quote. For example, the text `"12`
  // becomes `1` before parsing, and white space around the rest is stripped.
  if (text.size() >= 2 && text.front() == U'"') text = text.substr(1, text.size() - 2);
  return ExactNumber::parse(py::encode_utf8(py::strip(text)));
}

}  // namespace

nlohmann::ordered_json CatalogEntry::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = path;
  j["kind"] = kind;
  j["ncols"] = ncols;
  j["names"] = names ? nlohmann::ordered_json(*names) : nlohmann::ordered_json(nullptr);
  j["coltypes"] = coltypes;
  j["rows"] = rows;
  nlohmann::ordered_json b = nlohmann::ordered_json::object();
  // JSON object keys are text, so column 3's bounds appear under "3" as [minimum, maximum].
  for (const auto& [col, pair] : bounds)
    b[std::to_string(col)] = nlohmann::ordered_json::array({zone_json(pair.first), zone_json(pair.second)});
  j["bounds"] = std::move(b);
  j["size"] = size;
  return j;
}

QELCatalog::QELCatalog(const std::string& folder_or_pattern) {
  std::vector<std::string> paths;
  if (is_folder(folder_or_pattern))
    paths = glob_in_folder(folder_or_pattern, "*.qel");
  else
    paths = glob_paths(folder_or_pattern);
  // Sorting by code point makes the file order, and so the order of rows in a scan, independent of
  // how the file system lists names.
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return code_point_less(a, b); });
  add_files(paths);
}

// The list is taken as given: not sorted, not deduplicated.
QELCatalog::QELCatalog(const std::vector<std::string>& files) { add_files(files); }

void QELCatalog::add_files(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // The reader sits in an optional so that only its construction is inside the try. An error
    // from entry_of is not caught as NotQueryable here.
    std::optional<RangeReader> reader;
    try {
      reader.emplace(path);
    } catch (const NotQueryable&) {
      continue;
    }
    entries_.push_back(entry_of(path, *reader));
  }
}

std::optional<std::int64_t> QELCatalog::_idx(const CatalogEntry& entry, const QueryValue& col) {
  // Integer references are returned unchecked. A name needs both the entry's names and a string
  // reference.
  if (auto index = integer_reference(col)) return *index;
  if (!entry.names || !col.is_string()) return std::nullopt;
  return position_of(*entry.names, col.get<std::string>());
}

bool QELCatalog::_file_can_match(const CatalogEntry& entry, const Where& where) {
  // Only the predicate the file's reader applies may rule the file out: a
  // later reference to a column (another name for it, or its position
  // counted from the end) replaces the earlier one, in the earlier's place.
  std::vector<std::pair<std::int64_t, const QueryValue*>> applied;
  for (const auto& [col, pred] : where) {
    std::optional<std::int64_t> idx = _idx(entry, col);
    // A reference this file cannot resolve rules the whole file out.
    if (!idx) return false;
    // A negative position counts from the end: -1 with 5 columns becomes 4. -6 with 5 columns
    // stays -6, because -(-6 + 1) = 5 is not below 5, and it then finds no bounds.
    if (*idx < 0 && static_cast<std::uint64_t>(-(*idx + 1)) < entry.ncols)
      *idx += static_cast<std::int64_t>(entry.ncols);
    const auto same = std::find_if(applied.begin(), applied.end(), [&](const auto& a) { return a.first == *idx; });
    // A later reference to an already seen column replaces its predicate but keeps the earlier
    // place in `applied`.
    if (same != applied.end()) same->second = &pred;
    else applied.emplace_back(*idx, &pred);
  }
  for (const auto& [idx, pred_of] : applied) {
    const QueryValue& pred = *pred_of;
    // Predicates that are not arrays never rule a file out here.
    if (!pred.is_array()) continue;
    const auto found = entry.bounds.find(idx);
    const ZoneBounds* b = found == entry.bounds.end() ? nullptr : &found->second;
    const bool equality_form = !pred.empty() && pred[0].is_string() && pred[0].get_ref<const std::string&>() == "=";
    // A two-element array that is not the "=" form is a range [lo, hi]. The file is ruled out when
    // zone_below holds for its maximum against lo, or zone_above for its minimum against hi. Any
    // side that is not a number leaves the file in.
    if (pred.size() == 2 && !equality_form) {
      const auto lo = predicate_number(pred[0]), hi = predicate_number(pred[1]);
      if (b && lo && hi && (zone_below(b->second, *lo) || zone_above(b->first, *hi))) return false;
      continue;
    }
    // An empty array, or "=" with no value, raises IndexLookup. Other array shapes, such as three
    // elements not starting with "=", neither prune nor raise.
    if (pred.empty() || (equality_form && pred.size() < 2))
      throw IndexLookup("predicate " + pred.dump() + " has too few elements");
    if (equality_form) {
      const auto v = predicate_number(pred[1]);
      // In the equality form, one value is checked against both ends of the file's bounds.
      if (b && v && (zone_below(b->second, *v) || zone_above(b->first, *v))) return false;
    }
  }
  return true;
}

QueryResult QELCatalog::scan(const Where& where, const Select& select) const {
  std::uint64_t scanned = 0, skipped = 0, total_size = 0;
  i128 bytes_read = 0, matched = 0, other_width = 0;
  // The total size counts every entry, skipped files included.
  for (const CatalogEntry& e : entries_) total_size += e.size;
  QueryResult out;
  for (const CatalogEntry& e : entries_) {
    if (!_file_can_match(e, where)) {
      ++skipped;
      continue;
    }
    QueryResult part;
    {
      // Each file gets its own reader inside this block, so its file closes before the next file
      // is opened.
      RangeReader reader(e.path);
      part = reader.scan(where, select);
    }
    for (Row& row : part.rows) out.rows.push_back(std::move(row));
    ++scanned;
    // Counts in a part's stats may be unsigned, signed or real. They are summed in i128 and turned
    // back into a stats value by stats_count.
    const auto add = [](i128& sum, const nlohmann::ordered_json& v) {
      sum += v.is_number_integer() ? (v.is_number_unsigned() ? static_cast<i128>(v.get<std::uint64_t>())
                                                             : static_cast<i128>(v.get<std::int64_t>()))
                                   : static_cast<i128>(v.get<double>());
    };
    add(bytes_read, part.stats.at("file_bytes_read"));
    add(matched, part.stats.at("matched"));
    if (part.stats.contains("other_width_records")) add(other_width, part.stats["other_width_records"]);
  }
  out.stats = Stats::object();
  out.stats["files_total"] = entries_.size();
  out.stats["files_scanned"] = scanned;
  out.stats["files_skipped"] = skipped;
  out.stats["file_bytes_read"] = stats_count(bytes_read);
  out.stats["total_size"] = total_size;
  out.stats["matched"] = stats_count(matched);
  // other_width_records appears only when some scanned file reported a positive count.
  if (other_width > 0) out.stats["other_width_records"] = stats_count(other_width);
  return out;
}

nlohmann::ordered_json QELCatalog::schema() const {
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  if (entries_.empty()) return s;
  std::uint64_t total_rows = 0;
  for (const CatalogEntry& e : entries_) total_rows += e.rows;
  // Kind, columns and names come from the first entry alone, even where later files differ.
  const CatalogEntry& first = entries_.front();
  s["files"] = entries_.size();
  s["kind"] = first.kind;
  s["columns"] = first.ncols;
  s["names"] = first.names ? nlohmann::ordered_json(*first.names) : nlohmann::ordered_json(nullptr);
  s["total_rows"] = total_rows;
  return s;
}

std::optional<double> _num(const QueryValue& x) {
  const std::optional<ExactNumber> n = predicate_number(x);
  if (!n) return std::nullopt;
  // The value goes through ExactNumber first, so a numeric text and the same number give the same
  // double.
  return n->nearest_double();
}

}  // namespace qel
