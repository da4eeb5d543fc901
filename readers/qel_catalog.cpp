// The zone-map catalog: listing, entries, pruning and the combined scan.
#include "readers/qel_catalog.h"

#include <algorithm>

#include "common/errors.h"
#include "common/path_glob.h"
#include "common/py_text.h"
#include "modules/qblock/cell_values.h"
#include "readers/column_reference.h"
#include "readers/range_reader.h"

namespace qel {
namespace {

std::optional<Number> zone_number(const ZoneValue& z) {
  if (const auto* i = std::get_if<std::int64_t>(&z)) return Number::of_int(*i);
  if (const auto* d = std::get_if<double>(&z)) return Number::of_double(*d);
  return std::nullopt;
}

nlohmann::ordered_json zone_json(const ZoneValue& z) {
  if (const auto* i = std::get_if<std::int64_t>(&z)) return *i;
  if (const auto* d = std::get_if<double>(&z)) return *d;
  return nullptr;
}

// Smallest minimum and largest maximum over the groups; absent when any
// group lacks a numeric bound, so such a column never prunes.
std::optional<ZoneBounds> column_bounds(const RangeReader& reader, std::uint64_t col) {
  const QueryMeta& m = reader.meta();
  const std::vector<IndexEntry>& entries = reader.entries();
  std::optional<ZoneBounds> b;
  for (std::uint64_t g = 0; g < m.nrg; ++g) {
    const std::uint64_t k = g * m.ncols + col;
    if (k >= entries.size()) throw IndexLookup("zone-map entry out of range");
    const IndexEntry& e = entries[static_cast<std::size_t>(k)];
    const auto lo = zone_number(e.zmin), hi = zone_number(e.zmax);
    if (!lo || !hi) return std::nullopt;
    if (!b) {
      b = ZoneBounds{e.zmin, e.zmax};
      continue;
    }
    if (auto c = compare_numbers(*lo, *zone_number(b->first)); c && *c < 0) b->first = e.zmin;
    if (auto c = compare_numbers(*hi, *zone_number(b->second)); c && *c > 0) b->second = e.zmax;
  }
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
  for (std::uint64_t c = 0; c < m.ncols && c < m.coltypes.size(); ++c) {
    if (m.coltypes[c] != T_INT && m.coltypes[c] != T_DEC) continue;
    if (auto b = column_bounds(reader, c)) e.bounds.emplace(static_cast<std::int64_t>(c), std::move(*b));
  }
  e.size = reader.file_size();
  return e;
}

// -1, 0, 1 of a zone bound against a predicate number; absent with NaN.
std::optional<int> compare_bound(const ZoneValue& bound, double value) {
  return compare_numbers(*zone_number(bound), Number::of_double(value));
}

bool below(const ZoneValue& bound, double value) {
  auto c = compare_bound(bound, value);
  return c && *c < 0;
}

bool above(const ZoneValue& bound, double value) {
  auto c = compare_bound(bound, value);
  return c && *c > 0;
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
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return code_point_less(a, b); });
  add_files(paths);
}

QELCatalog::QELCatalog(const std::vector<std::string>& files) { add_files(files); }

void QELCatalog::add_files(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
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
  if (auto index = integer_reference(col)) return *index;
  if (!entry.names || !col.is_string()) return std::nullopt;
  return position_of(*entry.names, col.get<std::string>());
}

bool QELCatalog::_file_can_match(const CatalogEntry& entry, const Where& where) {
  for (const auto& [col, pred] : where) {
    const std::optional<std::int64_t> idx = _idx(entry, col);
    if (!idx) return false;
    if (!pred.is_array()) continue;
    const auto found = entry.bounds.find(*idx);
    const ZoneBounds* b = found == entry.bounds.end() ? nullptr : &found->second;
    const bool equality_form = !pred.empty() && pred[0].is_string() && pred[0].get_ref<const std::string&>() == "=";
    if (pred.size() == 2 && !equality_form) {
      const auto lo = _num(pred[0]), hi = _num(pred[1]);
      if (b && lo && hi && (below(b->second, *lo) || above(b->first, *hi))) return false;
      continue;
    }
    if (pred.empty() || (equality_form && pred.size() < 2))
      throw IndexLookup("predicate " + pred.dump() + " has too few elements");
    if (equality_form) {
      const auto v = _num(pred[1]);
      if (b && v && (below(b->second, *v) || above(b->first, *v))) return false;
    }
  }
  return true;
}

QueryResult QELCatalog::scan(const Where& where, const Select& select) const {
  std::uint64_t scanned = 0, skipped = 0, total_size = 0;
  i128 bytes_read = 0, matched = 0;
  for (const CatalogEntry& e : entries_) total_size += e.size;
  QueryResult out;
  for (const CatalogEntry& e : entries_) {
    if (!_file_can_match(e, where)) {
      ++skipped;
      continue;
    }
    QueryResult part;
    {
      RangeReader reader(e.path);
      part = reader.scan(where, select);
    }
    for (Row& row : part.rows) out.rows.push_back(std::move(row));
    ++scanned;
    const auto add = [](i128& sum, const nlohmann::ordered_json& v) {
      sum += v.is_number_integer() ? (v.is_number_unsigned() ? static_cast<i128>(v.get<std::uint64_t>())
                                                             : static_cast<i128>(v.get<std::int64_t>()))
                                   : static_cast<i128>(v.get<double>());
    };
    add(bytes_read, part.stats.at("file_bytes_read"));
    add(matched, part.stats.at("matched"));
  }
  out.stats = Stats::object();
  out.stats["files_total"] = entries_.size();
  out.stats["files_scanned"] = scanned;
  out.stats["files_skipped"] = skipped;
  out.stats["file_bytes_read"] = stats_count(bytes_read);
  out.stats["total_size"] = total_size;
  out.stats["matched"] = stats_count(matched);
  return out;
}

nlohmann::ordered_json QELCatalog::schema() const {
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  if (entries_.empty()) return s;
  std::uint64_t total_rows = 0;
  for (const CatalogEntry& e : entries_) total_rows += e.rows;
  const CatalogEntry& first = entries_.front();
  s["files"] = entries_.size();
  s["kind"] = first.kind;
  s["columns"] = first.ncols;
  s["names"] = first.names ? nlohmann::ordered_json(*first.names) : nlohmann::ordered_json(nullptr);
  s["total_rows"] = total_rows;
  return s;
}

std::optional<double> _num(const QueryValue& x) {
  if (x.is_boolean()) return x.get<bool>() ? 1.0 : 0.0;
  if (x.is_number_unsigned()) return static_cast<double>(x.get<std::uint64_t>());
  if (x.is_number_integer()) return static_cast<double>(x.get<std::int64_t>());
  if (x.is_number_float()) return x.get<double>();
  if (!x.is_string()) return std::nullopt;
  std::u32string text = py::decode_utf8_replace(x.get_ref<const std::string&>());
  if (text.size() >= 2 && text.front() == U'"') text = text.substr(1, text.size() - 2);
  return parse_decimal_cell(py::encode_utf8(py::strip(text)));
}

}  // namespace qel
