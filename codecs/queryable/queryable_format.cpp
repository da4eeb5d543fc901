// Writing and checking the "meta" and "index" streams.
#include "codecs/queryable/queryable_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/errors.h"
#include "core/varint.h"
#include "codecs/queryable/bloom_filter.h"
#include "codecs/queryable/zone_stats.h"

namespace qel {

namespace {

// The "meta" format version is chosen by encode_meta from which optional fields are set, and
// read_meta_head accepts only these three values.
constexpr unsigned char META_VERSION_1 = 1;
constexpr unsigned char META_VERSION_2 = 2;
constexpr unsigned char META_VERSION_3 = 3;
// Each flag is its own bit of the single flags byte in "meta". Which bits are allowed depends on
// the version and the kind (see read_meta_head).
constexpr unsigned char F_CRLF = 1, F_FINAL_NL = 2, F_HEADER = 4, F_QUOTE = 8, F_LAYOUTS = 16, F_FIRST_IN_TAIL = 32,
                        F_UNNAMED = 64, F_BYTE_ORDER_MARK = 128;
// Bits of an index entry's flags byte saying whether a lower and an upper zone bound follow.
constexpr unsigned char Z_MIN = 1, Z_MAX = 2;

// A cursor over one stream. Every read checks the bytes left and throws QELError instead of
// running past the end.
struct Reader {
  std::string_view buf;
  std::size_t pos = 0;
  std::uint64_t varint() {
    auto [v, next] = read_varint_checked(buf, pos);
    pos = next;
    return v;
  }
  unsigned char byte() {
    if (pos >= buf.size()) throw QELError("truncated queryable stream");
    return static_cast<unsigned char>(buf[pos++]);
  }
  std::string_view bytes(std::uint64_t n) {
    // Comparing with the bytes left, rather than adding n to pos, keeps a huge n from overflowing
    // the check.
    if (n > buf.size() - pos) throw QELError("truncated queryable stream");
    std::string_view out = buf.substr(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return out;
  }
  std::size_t remaining() const { return buf.size() - pos; }
};

// Integers are written as signed varints, decimals as their 8 IEEE bits low byte first, and text
// as a length varint followed by the bytes. An absent bound writes nothing, which matches its
// cleared bit in the flags byte.
void append_zone(std::string& out, const ZoneValue& z) {
  if (auto* i = std::get_if<std::int64_t>(&z)) {
    append_signed_varint(out, *i);
  } else if (auto* d = std::get_if<double>(&z)) {
    std::uint64_t bits;
    std::memcpy(&bits, d, 8);
    for (int k = 0; k < 8; ++k) out += static_cast<char>((bits >> (8 * k)) & 0xFF);
  } else if (auto* s = std::get_if<std::string>(&z)) {
    append_varint(out, s->size());
    out += *s;
  }
}

ZoneValue read_zone(Reader& r, int coltype) {
  if (coltype == T_INT) {
    // decode_signed_varint reports a short buffer as IndexLookup; here that becomes a QELError
    // about the index.
    auto [v, next] = [&] {
      try {
        return decode_signed_varint(r.buf, r.pos);
      } catch (const IndexLookup&) {
        throw QELError("truncated index");
      }
    }();
    r.pos = next;
    return v;
  }
  if (coltype == T_DEC) {
    std::string_view b = r.bytes(8);
    std::uint64_t bits = 0;
    // The bytes are reassembled low byte first, the same order append_zone wrote them, so the
    // result does not depend on the host's byte order.
    for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[k])) << (8 * k);
    double d;
    std::memcpy(&d, &bits, 8);
    // A NaN or infinite bound could not order values for pruning, so it is refused as corrupt.
    if (!std::isfinite(d)) throw QELError("corrupt index (non-finite decimal zone)");
    return d;
  }
  // Any column type other than integer or decimal is read as a length-prefixed text bound.
  return std::string(r.bytes(r.varint()));
}

}  // namespace

// The plain varint decoder's IndexLookup is turned into a QELError, so a cut-short stream reads as
// corrupt data.
std::pair<std::uint64_t, std::size_t> read_varint_checked(std::string_view buffer, std::size_t position) {
  try {
    return decode_varint(buffer, position);
  } catch (const IndexLookup&) {
    throw QELError("truncated varint in queryable stream");
  }
}

bool QueryMeta::tail_may_hold_rows() const {
  // For qcolumnar only an explicit positive tail_rows counts. Version-1 meta has no tail_rows, and
  // value_or(0) then says the tail holds no rows.
  if (kind == KIND_QCOLUMNAR) return tail_rows.value_or(0) > 0;
  // The JSON kinds fall back to a non-empty tail region when tail_rows is absent.
  return tail_rows ? *tail_rows > 0 : tail_len > 0;
}

std::optional<std::uint64_t> QueryMeta::other_width_records() const {
  // The JSON kinds, and a qcolumnar table with an empty tail, report zero records of another
  // width.
  if (kind != KIND_QCOLUMNAR || tail_len == 0) return 0;
  // Without tail_rows (version 1), every line beyond the structured rows counts as another width;
  // with nlines 10 and n_struct 7 that is 3. When tail_rows is present, no count is given.
  if (!tail_rows) return nlines - n_struct;
  return std::nullopt;
}

nlohmann::ordered_json QueryMeta::to_json() const {
  // Only the counts, the column types and the delimiter appear here; flags, offsets and names are
  // left out.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["nlines"] = nlines;
  j["n_struct"] = n_struct;
  j["ncols"] = ncols;
  j["coltypes"] = coltypes;
  j["nrg"] = nrg;
  j["rg"] = rg;
  if (delim) j["delim"] = *delim;
  return j;
}

std::string encode_meta(const QueryMeta& m) {
  const bool v3 = m.names.has_value();
  // Any version-2 field forces version 2, including a tail_rows that is set to 0. A table with
  // none of them keeps the version-1 layout.
  const bool v2 = v3 || m.tail_rows || m.layout_column || m.first_record_in_tail || m.unnamed || m.byte_order_mark;
  std::string names;
  if (v3) {
    for (const std::string& name : *m.names) {
      append_varint(names, name.size());
      names += name;
    }
  }
  std::string out;
  // Layout: version, kind, flags, five counts, the names' length (v3), one type byte per column,
  // payload_len, tail_off, tail_len, tail_rows (v2 and later), qcolumnar's delimiter, then the
  // names.
  out += static_cast<char>(v3 ? META_VERSION_3 : v2 ? META_VERSION_2 : META_VERSION_1);
  out += static_cast<char>(m.kind);
  out += static_cast<char>((m.crlf ? F_CRLF : 0) | (m.final_newline ? F_FINAL_NL : 0) | (m.header ? F_HEADER : 0) |
                           (m.quote_aware ? F_QUOTE : 0) | (m.layout_column ? F_LAYOUTS : 0) |
                           (m.first_record_in_tail ? F_FIRST_IN_TAIL : 0) | (m.unnamed ? F_UNNAMED : 0) |
                           (m.byte_order_mark ? F_BYTE_ORDER_MARK : 0));
  for (std::uint64_t v : {m.nlines, m.n_struct, m.ncols, m.nrg, m.rg}) append_varint(out, v);
  // The names' byte length is written right after the counts, so meta_size_bound can bound the
  // stream from its head alone.
  if (v3) append_varint(out, names.size());
  for (int t : m.coltypes) out += static_cast<char>(t);
  for (std::uint64_t v : {m.payload_len, m.tail_off, m.tail_len}) append_varint(out, v);
  if (v2) append_varint(out, m.tail_rows.value_or(0));
  if (m.kind == KIND_QCOLUMNAR) {
    // A qcolumnar table always stores a delimiter, "," when none was set.
    std::string d = m.delim.value_or(",");
    append_varint(out, d.size());
    out += d;
  }
  out += names;
  return out;
}

namespace {

struct MetaHead {
  unsigned char version = 0;
  std::uint64_t names_bytes = 0;  // version 3: the length of the names at the end
};

// The version, kind, flags and the five counts that open "meta", and in
// version 3 the length of the column names.
MetaHead read_meta_head(Reader& r, QueryMeta& m) {
  MetaHead head;
  // The version is read first because it decides which flags and fields follow.
  const unsigned char version = head.version = r.byte();
  if (version != META_VERSION_1 && version != META_VERSION_2 && version != META_VERSION_3)
    throw QELError("unsupported queryable meta version");
  m.kind = r.byte();
  if (m.kind != KIND_QCOLUMNAR && m.kind != KIND_QJSON && m.kind != KIND_QJSON2)
    throw QELError("queryable meta of unknown kind " + std::to_string(m.kind));
  // Stored column names exist only for qcolumnar tables.
  if (version == META_VERSION_3 && m.kind != KIND_QCOLUMNAR) throw QELError("corrupt queryable meta (names)");
  unsigned char flags = r.byte();
  // Version-2 flags differ by kind: qcolumnar may set first-in-tail, unnamed and byte-order-mark,
  // while the JSON kinds may set only the layout flag. Version 1 allows just the four base flags.
  const unsigned char v2_flags = m.kind == KIND_QCOLUMNAR ? F_FIRST_IN_TAIL | F_UNNAMED | F_BYTE_ORDER_MARK : F_LAYOUTS;
  const unsigned char known = F_CRLF | F_FINAL_NL | F_HEADER | F_QUOTE | (version != META_VERSION_1 ? v2_flags : 0);
  if (flags & ~known) throw QELError("corrupt queryable meta (flags)");
  m.crlf = flags & F_CRLF;
  m.final_newline = flags & F_FINAL_NL;
  m.header = flags & F_HEADER;
  m.quote_aware = flags & F_QUOTE;
  m.layout_column = flags & F_LAYOUTS;
  m.first_record_in_tail = flags & F_FIRST_IN_TAIL;
  m.unnamed = flags & F_UNNAMED;
  m.byte_order_mark = flags & F_BYTE_ORDER_MARK;
  m.nlines = r.varint();
  m.n_struct = r.varint();
  m.ncols = r.varint();
  m.nrg = r.varint();
  m.rg = r.varint();
  if (version == META_VERSION_3) head.names_bytes = r.varint();
  return head;
}

// A 64-bit value takes at most 10 varint bytes at 7 bits per byte.
constexpr std::uint64_t MAX_VARINT_BYTES = 10;

// The most bytes "meta" can hold after its head: a type byte per column,
// three varints (four from version 2 on), qcolumnar's one-byte delimiter with
// its length, and in version 3 the column names, of the length the head
// gives.
std::uint64_t meta_size_bound(std::string_view head) {
  // The head fields take at most 63 bytes, so a head cut short is the whole
  // stream, refused here as the full parse would refuse it.
  Reader r{head};
  QueryMeta m;
  const MetaHead h = read_meta_head(r, m);
  // Both counts are capped before they enter the sum, so the bound cannot overflow.
  if (m.ncols > MAX_COLUMNS) throw QELError("corrupt queryable meta (column count)");
  if (h.names_bytes > SMALL_STREAM_CEILING) throw QELError("corrupt queryable meta (names)");
  // Example: a qcolumnar head of 8 bytes with 3 columns and no names gives 8 + 3 + 40 + 11 = 62
  // bytes.
  return r.pos + m.ncols + 4 * MAX_VARINT_BYTES + (m.kind == KIND_QCOLUMNAR ? MAX_VARINT_BYTES + 1 : 0) +
         h.names_bytes;
}

// Index entries the meta announces (one per block), no more than the stored
// "blocks" payload has bytes when its length is known.
std::uint64_t announced_blocks(std::string_view meta, const StoredLength& stored_length) {
  const QueryMeta m = parse_meta(meta);
  const std::uint64_t per_group = m.blocks_per_group();
  // The product saturates at UINT64_MAX instead of wrapping when the announced groups would
  // overflow it.
  std::uint64_t blocks = per_group == 0 ? 0 : m.nrg > UINT64_MAX / per_group ? UINT64_MAX : m.nrg * per_group;
  // parse_index rejects zero-length blocks, so each block takes at least one stored byte, and the
  // stored length caps the count.
  if (const std::optional<std::uint64_t> stored = stored_length("blocks")) blocks = std::min(blocks, *stored);
  return blocks;
}

std::uint64_t times_or_max(std::uint64_t count, std::uint64_t each) {
  // each must be nonzero; both callers pass constant entry and filter sizes.
  return count > UINT64_MAX / each ? UINT64_MAX : count * each;
}

}  // namespace

QueryMeta parse_meta(std::string_view meta) {
  Reader r{meta};
  QueryMeta m;
  const MetaHead head = read_meta_head(r, m);
  const unsigned char version = head.version;
  // Group and row checks run before anything is sized from these counts.
  if (m.rg == 0) throw QELError("corrupt queryable meta (row group size 0)");
  if (m.n_struct > m.nlines) throw QELError("corrupt queryable meta (more rows than lines)");
  // nrg must equal n_struct / rg rounded up; for example, 130000 rows at 65536 per group give 2
  // groups.
  if (m.nrg != m.n_struct / m.rg + (m.n_struct % m.rg != 0)) throw QELError("corrupt queryable meta (row group count)");
  // Each column needs one type byte, so a column count above the bytes left is refused before
  // reserving.
  if (m.ncols > MAX_COLUMNS || m.ncols > r.remaining()) throw QELError("corrupt queryable meta (column count)");
  if (m.n_struct != 0 && m.ncols == 0) throw QELError("corrupt queryable meta (rows without columns)");
  // A header is allowed only for qcolumnar, only with a record to hold it, and never together with
  // the unnamed flag.
  if (m.header && (m.kind != KIND_QCOLUMNAR || (m.n_struct == 0 && !m.first_record_in_tail) || m.unnamed))
    throw QELError("corrupt queryable meta (header)");
  if (m.final_newline && m.nlines == 0) throw QELError("corrupt queryable meta (final newline)");
  m.coltypes.reserve(static_cast<std::size_t>(m.ncols));
  for (std::uint64_t c = 0; c < m.ncols; ++c) {
    int t = r.byte();
    if (t != T_TEXT && t != T_INT && t != T_DEC) throw QELError("corrupt queryable meta (column type)");
    m.coltypes.push_back(t);
  }
  m.payload_len = r.varint();
  m.tail_off = r.varint();
  m.tail_len = r.varint();
  // The tail region must end exactly at the end of the payload.
  if (m.tail_off > m.payload_len || m.payload_len - m.tail_off != m.tail_len)
    throw QELError("corrupt queryable meta (tail region)");
  // The tail is empty exactly when every line is a structured row.
  if ((m.tail_len == 0) != (m.nlines == m.n_struct)) throw QELError("corrupt queryable meta (tail region)");
  if (m.first_record_in_tail && (m.nlines == m.n_struct || m.ncols == 0))
    throw QELError("corrupt queryable meta (first record)");
  if (version != META_VERSION_1) {
    m.tail_rows = r.varint();
    // The subtraction cannot wrap, since n_struct <= nlines was checked above.
    if (*m.tail_rows > m.nlines - m.n_struct) throw QELError("corrupt queryable meta (tail rows)");
  }
  if (m.kind == KIND_QCOLUMNAR) {
    std::string_view d = r.bytes(r.varint());
    if (d.size() != 1) throw QELError("corrupt queryable meta (delimiter)");
    m.delim = std::string(d);
  }
  if (version == META_VERSION_3) {
    // The writer's names, one to a column; a table that has them has no
    // header record and is not said to name nothing.
    if (head.names_bytes != r.remaining() || m.header || m.unnamed || m.first_record_in_tail)
      throw QELError("corrupt queryable meta (names)");
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(m.ncols));
    for (std::uint64_t c = 0; c < m.ncols; ++c) names.emplace_back(r.bytes(r.varint()));
    m.names = std::move(names);
  }
  // Bytes left over mean the stream is not one valid meta, so it is refused.
  if (r.remaining() != 0) throw QELError("corrupt queryable meta (trailing bytes)");
  return m;
}

StreamLimits queryable_stream_limits() {
  // An entry: its block's length, the zone flags and two zone bounds (a text
  // bound keeps at most TEXT_ZONE_MAX bytes).
  constexpr std::uint64_t max_entry = MAX_VARINT_BYTES + 1 + 2 * (MAX_VARINT_BYTES + TEXT_ZONE_MAX);
  constexpr std::uint64_t max_filter = MAX_VARINT_BYTES + MAX_BLOOM_FILTER_BYTES;
  StreamLimits limits;
  limits.cap("meta", StreamLimit{SMALL_STREAM_CEILING, meta_size_bound})
      .cap_by("index", "meta",
              [](std::string_view meta, const StoredLength& stored_length) {
                return times_or_max(announced_blocks(meta, stored_length), max_entry);
              })
      .cap_by("bloom", "meta", [](std::string_view meta, const StoredLength& stored_length) {
        const std::uint64_t filters = times_or_max(announced_blocks(meta, stored_length), max_filter);
        // The saturated maximum is returned unchanged so the extra byte cannot wrap it.
        return filters == UINT64_MAX ? filters : filters + 1;
      });
  return limits;
}

// The column types are not used, because each zone's variant alternative already decides how it is
// written.
std::string encode_index(const std::vector<IndexEntry>& entries, const std::vector<int>&) {
  std::string out;
  for (const IndexEntry& e : entries) {
    append_varint(out, e.clen);
    bool has_min = !std::holds_alternative<std::monostate>(e.zmin);
    bool has_max = !std::holds_alternative<std::monostate>(e.zmax);
    out += static_cast<char>((has_min ? Z_MIN : 0) | (has_max ? Z_MAX : 0));
    append_zone(out, e.zmin);
    append_zone(out, e.zmax);
  }
  return out;
}

std::vector<IndexEntry> parse_index(std::string_view index, const QueryMeta& meta,
                                    std::vector<IndexEntry>* layout_entries) {
  const std::uint64_t stride = meta.blocks_per_group();
  // Each entry takes at least two bytes; check before reserving.
  if (stride != 0 && meta.nrg > index.size() / 2 / stride)
    throw QELError("corrupt queryable index (too short for its row groups)");
  std::uint64_t count = meta.nrg * stride;
  std::vector<IndexEntry> entries;
  // The reserve covers only the column entries; layout blocks go to layout_entries.
  entries.reserve(static_cast<std::size_t>(meta.nrg * meta.ncols));
  if (layout_entries) {
    layout_entries->clear();
    if (meta.layout_column) layout_entries->reserve(static_cast<std::size_t>(meta.nrg));
  }
  Reader r{index};
  std::uint64_t off = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    IndexEntry e;
    // Offsets are never stored; they come from the running sum of block lengths, starting at 0.
    e.off = off;
    e.clen = r.varint();
    // A block must be non-empty and end at or before tail_off. The subtraction is safe because off
    // never passes tail_off.
    if (e.clen == 0 || e.clen > meta.tail_off - off) throw QELError("corrupt queryable index (block outside payload)");
    off += e.clen;
    unsigned char flags = r.byte();
    if (flags & ~(Z_MIN | Z_MAX)) throw QELError("corrupt queryable index (zone flags)");
    // Entries run group by group, and k % stride is the entry's position within its group.
    const std::uint64_t column = k % stride;
    if (column == meta.ncols) {  // the group's layout block
      if (flags) throw QELError("corrupt queryable index (zone bounds on a layout block)");
      if (layout_entries) layout_entries->push_back(std::move(e));
      continue;
    }
    int type = meta.coltypes[static_cast<std::size_t>(column)];
    // The column's stored type decides how each bound is decoded.
    if (flags & Z_MIN) e.zmin = read_zone(r, type);
    if (flags & Z_MAX) e.zmax = read_zone(r, type);
    entries.push_back(std::move(e));
  }
  // The blocks must exactly fill the payload up to the tail, with no gap left before it.
  if (off != meta.tail_off) throw QELError("corrupt queryable index (blocks do not fill the payload)");
  if (r.remaining() != 0) throw QELError("corrupt queryable index (trailing bytes)");
  return entries;
}

}  // namespace qel
