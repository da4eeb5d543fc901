// The in-memory reader: the outer container layer (magic, codec id, stream
// table) is read here; meta, index, blocks and queries are the codec's.
#include "readers/qel_reader.h"

#include <utility>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "container/constants.h"
#include "container/stream_table.h"
#include "codecs/queryable/delimited_column_names.h"
#include "readers/column_reference.h"

namespace qel {
namespace {

// The codec id is the byte right after the four-byte magic.
constexpr int QCOLUMNAR_ID = 7;
constexpr int QJSON_ID = 8;

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr_text(items[i]);
  }
  return out + "]";
}

// Only int64 bounds count: a real or absent bound is nullopt.
std::optional<std::int64_t> zone_int(const ZoneValue& z) {
  if (const auto* i = std::get_if<std::int64_t>(&z)) return *i;
  return std::nullopt;
}

}  // namespace

// The whole file is read into memory before the container is checked.
QELReader::QELReader(const std::string& path) : QELReader(path, read_file(path)) {}

QELReader::QELReader(const std::string& path, std::string bytes) {
  {
    // The bytes go once their streams are taken out.
    const std::string blob = std::move(bytes);
    // Both tests need more than four bytes. A file holding only the magic is not queryable and
    // gets the same error as any other non-container.
    const bool container = blob.size() > 4 && blob.compare(0, 4, MAGIC) == 0;
    const int codec_id = blob.size() > 4 ? static_cast<unsigned char>(blob[4]) : -1;
    if (!container || (codec_id != QCOLUMNAR_ID && codec_id != QJSON_ID)) {
      throw NotQueryable(repr_text(path) +
                         " is not a queryable QEL file; re-compress with `qel compress qcolumnar ...` (CSV) or "
                         "`qel compress qjson ...` (NDJSON)");
    }
    path_ = path;
    kind_ = codec_id == QJSON_ID ? "qjson" : "qcolumnar";
    // For qcolumnar the variant keeps the alternative it was built with.
    if (kind_ == "qjson") codec_.emplace<QueryableJSON>();
    // The table's own count bounds the walk: the trailer is never looked at.
    const StreamLimits limits = std::visit([](const auto& codec) { return codec.stream_limits(); }, codec_);
    // The stream table starts at offset 5, after the magic and the codec byte.
    streams_ = unpack(blob, 5, limits);
  }
  // Meta is parsed before the index because the index parse takes it.
  std::visit(
      [&](const auto& codec) {
        meta_ = codec._parse_meta(stream("meta"));
        entries_ = codec._parse_index(stream("index"), meta_);
      },
      codec_);
}

// A missing stream raises KeyLookup naming the stream.
const std::string& QELReader::stream(const std::string& name) const {
  const std::string* s = streams_.find(name);
  if (!s) throw KeyLookup(repr_text(name));
  return *s;
}

std::size_t QELReader::checked_column(std::int64_t col) const {
  const auto n = static_cast<std::int64_t>(meta_.ncols);
  // A negative column counts from the end: 4 columns and -1 give 3. -5 gives -1 and raises, as
  // does a column past coltypes.
  std::int64_t c = col < 0 ? col + n : col;
  if (c < 0 || c >= n || static_cast<std::size_t>(c) >= meta_.coltypes.size())
    throw IndexLookup("column index " + std::to_string(col) + " out of range (" + std::to_string(n) + " columns)");
  return static_cast<std::size_t>(c);
}

const IndexEntry& QELReader::entry(std::uint64_t group, std::size_t col) const {
  // The layout is the same group-major one: g * ncols + col.
  const std::uint64_t k = group * meta_.ncols + col;
  if (k >= entries_.size()) throw IndexLookup("zone-map entry out of range");
  return entries_[static_cast<std::size_t>(k)];
}

nlohmann::ordered_json QELReader::schema() const {
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["kind"] = kind_;
  s["rows"] = meta_.nlines;
  s["structured"] = meta_.n_struct;
  s["columns"] = meta_.ncols;
  nlohmann::ordered_json types = nlohmann::ordered_json::array();
  // Any type code other than int or dec is shown as "text".
  for (int t : meta_.coltypes) types.push_back(t == T_INT ? "int" : t == T_DEC ? "dec" : "text");
  s["coltypes"] = std::move(types);
  s["row_groups"] = meta_.nrg;
  s["row_group"] = meta_.rg;
  s["compressed_block_bytes"] = stream("blocks").size();
  if (kind_ == "qjson")
    s["fields"] = *fields();
  else
    s["delimiter"] = meta_.delim.value_or(",");
  return s;
}

std::optional<std::vector<std::string>> QELReader::fields() const {
  if (const auto* json = std::get_if<QueryableJSON>(&codec_)) return json->field_names(streams_);
  return std::nullopt;
}

// For qcolumnar, names come from group 0's blocks and the tail, read from the in-memory blocks
// stream. Each range is checked by subtraction rather than addition, so offsets near the top of
// the range cannot wrap. For example, offset 90 and length 20 in a 100-byte stream fail because 20
// > 10.
std::optional<std::vector<std::string>> QELReader::column_names() const {
  if (kind_ == "qjson") return fields();
  const std::string_view blocks = stream("blocks");
  NameReads reads;
  reads.block = [&](std::size_t k) {
    const IndexEntry& e = entry(0, k);
    if (e.off > blocks.size() || e.clen > blocks.size() - e.off)
      throw QELError("block of column " + std::to_string(k) + " lies outside the blocks stream");
    return std::string(blocks.substr(e.off, e.clen));
  };
  reads.tail = [&](std::uint64_t off, std::uint64_t len) {
    if (meta_.tail_off > blocks.size() || meta_.tail_len > blocks.size() - meta_.tail_off || off > meta_.tail_len ||
        len > meta_.tail_len - off)
      throw QELError("tail region outside the blocks stream");
    return std::string(blocks.substr(meta_.tail_off + off, len));
  };
  return delimited_column_names(meta_, reads);
}

const NamedColumns& QELReader::named_columns() const {
  // Names are resolved once, under the lock, and kept behind a pointer so this const method can
  // fill them.
  std::lock_guard<std::mutex> guard(resolved_names_->lock);
  if (!resolved_names_->named) resolved_names_->named.emplace(column_names());
  return *resolved_names_->named;
}

std::int64_t QELReader::resolve(const QueryValue& col) const {
  // An integer reference is returned without a range check. Callers such as column_bounds apply
  // checked_column later.
  if (auto index = integer_reference(col)) return *index;
  const ReferenceText ref = reference_text(col);
  const NamedColumns& named = named_columns();
  if (auto at = named.position_of(ref.text)) return *at;
  const bool none = !named.names() || named.names()->empty();
  throw KeyLookup("unknown column/field " + ref.shown +
                  "; available: " + (none ? std::string("use integer indices") : quoted_list(*named.names())));
}

std::optional<ColumnBounds> QELReader::column_bounds(std::int64_t col) const {
  const std::size_t c = checked_column(col);
  if (meta_.coltypes[c] != T_INT || meta_.nrg == 0) return std::nullopt;
  ColumnBounds b;
  for (std::uint64_t g = 0; g < meta_.nrg; ++g) {
    const IndexEntry& e = entry(g, c);
    // Groups without an int bound are passed over, so `lo` and `hi` can each stay empty.
    if (auto lo = zone_int(e.zmin); lo && (!b.lo || *lo < *b.lo)) b.lo = lo;
    if (auto hi = zone_int(e.zmax); hi && (!b.hi || *hi > *b.hi)) b.hi = hi;
  }
  return b;
}

bool QELReader::is_monotonic(std::int64_t col) const {
  const std::size_t c = checked_column(col);
  // Each group's minimum must be at least the previous group's maximum: [1,5] then [5,9] is
  // monotonic, [1,5] then [4,9] is not. A group with no minimum gives false. A group with no
  // maximum clears previous_max, so the next group is not compared.
  if (meta_.coltypes[c] != T_INT || meta_.nrg == 0) return false;
  std::optional<std::int64_t> previous_max;
  for (std::uint64_t g = 0; g < meta_.nrg; ++g) {
    const IndexEntry& e = entry(g, c);
    const auto lo = zone_int(e.zmin);
    if (!lo) return false;
    if (previous_max && *lo < *previous_max) return false;
    previous_max = zone_int(e.zmax);
  }
  return true;
}

QueryResult QELReader::scan(const Where& where, const Select& select) const {
  // The query runs over the streams already in memory, so a scan does no further file reads.
  return std::visit([&](const auto& codec) { return codec.query(streams_, where, select); }, codec_);
}

// Rows go to `sink` as the codec produces them; only the stats are returned.
Stats QELReader::scan_each(const Where& where, const Select& select, const RowSink& sink) const {
  return std::visit([&](const auto& codec) { return codec.query(streams_, where, select, {}, sink).stats; }, codec_);
}

QueryResult QELReader::time_range(std::int64_t col, const QueryValue& lo, const QueryValue& hi,
                                  const Select& select) const {
  Where where;
  where.emplace_back(QueryValue(col), QueryValue::array({lo, hi}));
  QueryResult result = scan(where, select);
  result.stats["monotonic"] = is_monotonic(col);
  return result;
}

}  // namespace qel
