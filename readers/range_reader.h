// The seek/range reader: one queryable container (qcolumnar or qjson) on
// local disk, queried without reading its blocks payload up front. Opening
// walks the stream table with positional reads, decodes every stream but
// "blocks" and notes where the blocks payload lies; a query then reads only
// the blocks the codec asks for, one read of exactly their stored length
// each, and reports how many bytes of the file it touched.
//
// The file stays open until close() (or destruction). One open file serves
// every call, so a reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/stream_map.h"
#include "core/varint.h"
#include "codecs/queryable/query_engine.h"
#include "codecs/queryable/queryable_format.h"
#include "codecs/qcolumnar/queryable_columnar.h"
#include "codecs/qjson/queryable_json.h"
#include "readers/column_reference.h"
#include "readers/positional_file.h"

namespace qel {

class RangeReader {
 public:
  // Opens the container at `path`. A missing or unreadable path (or a
  // folder) raises the file system's error; wrong magic or fewer than four
  // bytes raise NotQueryable "<path> is not an QEL file"; the magic alone,
  // with no codec byte, IndexLookup; a codec other than qcolumnar and qjson
  // NotQueryable "<path> is not a queryable (qcolumnar/qjson) file". A table
  // cut short fails with "truncated varint" (EOFError), IndexLookup for a
  // missing back-end byte, TextDecodingError for a name that is not UTF-8,
  // the back-end's QELError for a payload that does not decode. No "meta" or
  // "index" stream is a KeyLookup naming it. No file stays open on failure.
  explicit RangeReader(const std::string& path);
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  const std::string& path() const { return path_; }
  std::uint64_t file_size() const { return file_size_; }
  const std::string& kind() const { return kind_; }  // "qcolumnar" or "qjson"
  // Every stream of the table but "blocks", decoded; a repeated name keeps
  // its first place and the later payload.
  const StreamMap& streams() const { return streams_; }
  // Where the blocks payload starts in the file (absent without a "blocks"
  // stream) and its length as the table states it (0 without one).
  std::optional<u128> blocks_offset() const { return blocks_off_; }
  std::uint64_t blocks_length() const { return blocks_len_; }
  const QueryMeta& meta() const { return meta_; }
  // (off, clen, zmin, zmax) of row group g, column c at g * ncols + c.
  const std::vector<IndexEntry>& entries() const { return entries_; }
  // file_size - blocks_length: the bytes outside the blocks payload, counted
  // as read by every scan. Negative when the stated length passes the file.
  i128 header_bytes() const { return header_bytes_; }

  // The JSON field names of the columns (qjson); absent for qcolumnar.
  std::optional<std::vector<std::string>> fields() const;

  // qjson: the field names. qcolumnar: the fields of the header record, absent
  // when the table has none (delimited_column_names.h), read and decoded
  // afresh on every call (these reads count in no scan).
  std::optional<std::vector<std::string>> column_names() const;

  // The first position of `name` among column_names(), or absent. The names
  // are read on the first call and kept until close(), so a query naming
  // many columns reads them once; a failure to read them keeps none, and
  // the next call reads them again (after close() that fails, as every
  // block read does).
  std::optional<std::int64_t> name_position(const std::string& name) const;

  // An integer, or a text of digits after any "-", as that integer (no
  // range check); else name_position of the name; else "c"/"C" and digits
  // naming an existing column; else KeyLookup "unknown column/field
  // <reference>".
  std::int64_t resolve(const QueryValue& col) const;

  // The type code (T_TEXT, T_INT, T_DEC) of resolve(col); -ncols..-1 count
  // from the end, any other index outside the columns is IndexLookup.
  int coltype(const QueryValue& col) const;

  // The clen bytes at offset off of the blocks payload (fewer where the
  // file ends). A range outside the payload is InvalidValue "block range
  // [off,off+clen) outside blocks region (len N)", raised before any read.
  std::string _read_block(i128 off, i128 clen) const;

  // Resolves every reference of `where` and `select`, runs the codec's query
  // reading each requested block with _read_block, and adds to the codec's
  // stats "total_block_bytes", "file_size", "file_bytes_read" (header bytes
  // plus block bytes requested) and "block_bytes_read". With a `sink`, each
  // matching row goes to it as it is found and the result holds no rows.
  QueryResult scan(const Where& where = {}, const Select& select = std::nullopt, const RowSink& sink = {}) const;

  // Closes the file; a second call does nothing. Answers that need no block
  // still come from memory afterwards; block reads fail.
  void close() noexcept {
    file_.close();
    named_.reset();
  }

 private:
  std::uint64_t read_uvarint(u128& position) const;
  std::uint8_t read_byte(u128& position, const char* what) const;
  const std::string& stream(const std::string& name) const;

  std::string path_;
  std::uint64_t file_size_ = 0;
  PositionalFile file_;
  std::string kind_;
  StreamMap streams_;
  std::optional<u128> blocks_off_;
  std::uint64_t blocks_len_ = 0;
  std::variant<QueryableColumnar, QueryableJSON> codec_;
  QueryMeta meta_;
  std::vector<IndexEntry> entries_;
  i128 header_bytes_ = 0;
  mutable std::optional<NamedColumns> named_;  // name_position's, once read
};

// A count that may lie outside the 64-bit ranges (a damaged container's
// stated lengths) as a stats value: an integer when it fits, else a double.
nlohmann::ordered_json stats_count(i128 value);

}  // namespace qel
