// The seek/range reader: the outer container layer is walked here with
// positional reads; meta, index, predicates and blocks are the codec's.
#include "readers/range_reader.h"

#include <string_view>
#include <unordered_map>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/utf8.h"
#include "container/backends.h"
#include "container/constants.h"
#include "container/stream_table.h"
#include "core/field_value.h"
#include "codecs/queryable/delimited_column_names.h"
#include "readers/column_reference.h"

namespace qel {
namespace {

const std::string BLOCKS = "blocks";

bool c_and_digits(const std::string& text) {
  if (text.size() < 2 || (text[0] != 'c' && text[0] != 'C')) return false;
  for (std::size_t i = 1; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// The column number of "c<digits>" when it is below ncols.
std::optional<std::int64_t> c_column(const std::string& text, std::uint64_t ncols) {
  if (!c_and_digits(text)) return std::nullopt;
  u128 n = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    n = n * 10 + static_cast<unsigned>(text[i] - '0');
    if (n >= ncols) return std::nullopt;
  }
  return static_cast<std::int64_t>(n);
}

// The size from the file system, its error named as the errno says
// (FileNotFoundError, ...).
std::uint64_t size_before_opening(const std::string& path) {
  try {
    return file_size(path);
  } catch (const OSError& e) {
    if (e.errno_value() != 0) raise_os_error(e.errno_value(), path);
    throw;
  }
}

}  // namespace

nlohmann::ordered_json stats_count(i128 value) {
  if (value >= INT64_MIN && value <= INT64_MAX) return static_cast<std::int64_t>(value);
  if (value > 0 && value <= static_cast<i128>(UINT64_MAX)) return static_cast<std::uint64_t>(value);
  return static_cast<double>(value);
}

RangeReader::RangeReader(const std::string& path) : path_(path), file_size_(size_before_opening(path)), file_(path) {
  u128 pos = 0;
  if (file_.read_at(0, 4) != MAGIC) throw NotQueryable(repr_text(path) + " is not an QEL file");
  pos = 4;
  const int codec_id = read_byte(pos, "codec byte");
  if (codec_id != KIND_QCOLUMNAR && codec_id != KIND_QJSON)
    throw NotQueryable(repr_text(path) + " is not a queryable (qcolumnar/qjson) file");
  kind_ = codec_id == KIND_QJSON ? "qjson" : "qcolumnar";

  // The count is not checked against the file: every entry takes at least
  // three bytes, so a count the file cannot hold ends at its last byte.
  const std::uint64_t count = read_uvarint(pos);
  // The small streams are read first and decoded together once the walk is
  // done, each within its limit (the index within what "meta" announces).
  struct Read {
    std::string name;
    int backend;
    std::string payload;
  };
  std::vector<Read> read;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t name_len = read_uvarint(pos);
    std::string name = file_.read_at(pos, name_len);
    pos += name.size();
    check_utf8(name);
    const int backend = read_byte(pos, "back-end byte");
    const std::uint64_t payload_len = read_uvarint(pos);
    if (name == BLOCKS) {
      // Read in place later, block by block: skipped, never read. Its
      // back-end byte is not looked at (the codecs store it as it is).
      blocks_off_ = pos;
      blocks_len_ = payload_len;
      pos += payload_len;
      continue;
    }
    std::string payload = file_.read_at(pos, payload_len);
    pos += payload.size();
    read.push_back({std::move(name), backend, std::move(payload)});
  }

  if (kind_ == "qjson") codec_.emplace<QueryableJSON>();
  std::vector<CodedStream> coded;
  for (const Read& r : read) coded.push_back({r.name, r.backend, r.payload});
  const StreamLimits limits = std::visit([](const auto& codec) { return codec.stream_limits(); }, codec_);
  const bool has_blocks = blocks_off_.has_value();
  std::vector<std::string> decoded =
      decode_streams(coded, limits, [&](std::string_view name) -> std::optional<std::uint64_t> {
        if (name == BLOCKS && has_blocks) return blocks_len_;
        return std::nullopt;
      });
  std::vector<StreamMap::Entry> entries;
  std::unordered_map<std::string, std::size_t> place;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (auto it = place.find(read[i].name); it != place.end()) {
      entries[it->second].second = std::move(decoded[i]);
    } else {
      place.emplace(read[i].name, entries.size());
      entries.emplace_back(std::move(read[i].name), std::move(decoded[i]));
    }
  }
  streams_ = StreamMap::from_distinct_entries(std::move(entries));

  std::visit(
      [&](const auto& codec) {
        meta_ = codec._parse_meta(stream("meta"));
        entries_ = codec._parse_index(stream("index"), meta_);
      },
      codec_);
  header_bytes_ = static_cast<i128>(file_size_) - static_cast<i128>(blocks_len_);
}

std::uint8_t RangeReader::read_byte(u128& position, const char* what) const {
  const std::string b = file_.read_at(position, 1);
  if (b.empty()) throw IndexLookup(std::string("index out of range: the file ends before its ") + what);
  ++position;
  return static_cast<std::uint8_t>(b[0]);
}

// Any number of continuation bytes is read, one byte per read; a value that
// does not fit 64 bits can only be a count or length the file cannot hold.
std::uint64_t RangeReader::read_uvarint(u128& position) const {
  std::uint64_t value = 0;
  unsigned shift = 0;
  bool too_wide = false;
  for (;;) {
    const std::string b = file_.read_at(position, 1);
    if (b.empty()) throw EndOfData("truncated varint");
    ++position;
    const std::uint64_t bits = static_cast<std::uint8_t>(b[0]) & 0x7F;
    if (bits != 0) {
      if (shift >= 64 || (shift > 0 && (bits >> (64 - shift)) != 0)) too_wide = true;
      if (shift < 64) value |= bits << shift;
    }
    if (shift < 64) shift += 7;
    if ((static_cast<std::uint8_t>(b[0]) & 0x80) == 0) break;
  }
  if (too_wide) throw QELError("varint value exceeds 64 bits");
  return value;
}

const std::string& RangeReader::stream(const std::string& name) const {
  const std::string* s = streams_.find(name);
  if (!s) throw KeyLookup(repr_text(name));
  return *s;
}

std::optional<std::vector<std::string>> RangeReader::fields() const {
  if (const auto* json = std::get_if<QueryableJSON>(&codec_)) return json->field_names(streams_);
  return std::nullopt;
}

std::optional<std::vector<std::string>> RangeReader::column_names() const {
  if (kind_ == "qjson") return fields();
  NameReads reads;
  reads.block = [this](std::size_t k) {
    if (k >= entries_.size()) throw IndexLookup("zone-map entry out of range");
    return _read_block(entries_[k].off, entries_[k].clen);
  };
  reads.tail = [this](std::uint64_t off, std::uint64_t len) {
    return _read_block(static_cast<i128>(meta_.tail_off) + off, len);
  };
  return delimited_column_names(meta_, reads);
}

std::optional<std::int64_t> RangeReader::name_position(const std::string& name) const {
  if (!named_) named_.emplace(column_names());
  return named_->position_of(name);
}

std::int64_t RangeReader::resolve(const QueryValue& col) const {
  if (auto index = integer_reference(col)) return *index;
  const ReferenceText ref = reference_text(col);
  if (auto at = name_position(ref.text)) return *at;
  if (col.is_string())
    if (auto n = c_column(ref.text, meta_.ncols)) return *n;
  throw KeyLookup("unknown column/field " + ref.shown);
}

int RangeReader::coltype(const QueryValue& col) const {
  const std::int64_t index = resolve(col);
  const auto n = static_cast<i128>(meta_.coltypes.size());
  i128 c = index < 0 ? index + n : index;
  if (c < 0 || c >= n)
    throw IndexLookup("column index " + std::to_string(index) + " out of range (" + std::to_string(meta_.ncols) +
                      " columns)");
  return meta_.coltypes[static_cast<std::size_t>(c)];
}

std::string RangeReader::_read_block(i128 off, i128 clen) const {
  const i128 end = off + clen;  // both come from 64-bit values: no overflow
  if (off < 0 || clen < 0 || end > static_cast<i128>(blocks_len_))
    throw InvalidValue("block range [" + framework::to_decimal(off) + "," + framework::to_decimal(end) + ") outside blocks region (len " +
                       std::to_string(blocks_len_) + ")");
  if (!file_.is_open()) throw InvalidValue("I/O operation on closed file " + repr_text(path_));
  if (!blocks_off_) throw QELError("the container has no blocks stream to read a block from");
  return file_.read_at(*blocks_off_ + static_cast<u128>(off), static_cast<u128>(clen));
}

QueryResult RangeReader::scan(const Where& where, const Select& select, const RowSink& sink) const {
  i128 counter = 0;
  // References are resolved in the caller's order and handed on as they are:
  // the codec lets a later key for a column replace an earlier one, also when
  // the two name it differently (2 and -1 of three columns).
  Where predicates;
  for (const auto& [ref, pred] : where) predicates.emplace_back(QueryValue(resolve(ref)), pred);
  Select projection;
  if (select) {
    projection.emplace();
    for (const QueryValue& item : *select) projection->push_back(QueryValue(resolve(item)));
  }
  const ReadBlock read_block = [&](std::uint64_t off, std::uint64_t clen) {
    counter += clen;
    return _read_block(off, clen);
  };
  QueryResult result = std::visit(
      [&](const auto& codec) { return codec.query(streams_, predicates, projection, read_block, sink); }, codec_);
  result.stats["total_block_bytes"] = blocks_len_;
  result.stats["file_size"] = file_size_;
  result.stats["file_bytes_read"] = stats_count(header_bytes_ + counter);
  result.stats["block_bytes_read"] = stats_count(counter);
  return result;
}

}  // namespace qel
