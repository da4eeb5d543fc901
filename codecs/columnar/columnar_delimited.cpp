// The columnar codec (see columnar_delimited.h).
#include "codecs/columnar/columnar_delimited.h"

#include <optional>

#include "codecs/columnar/columnar_layout.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "core/byte_reader.h"
#include "core/text_lines.h"
#include "core/typed_columns.h"
#include "core/varint.h"

namespace qel {
namespace {

using columnar::FORMAT_VERSION;
// Used as the upper bound on the bytes a single varint may take when capping streams.
constexpr std::uint64_t MAX_VARINT_BYTES = 10;

// The line count in "meta"; absent when "meta" is cut short, which the
// decoder reports itself.
std::optional<std::uint64_t> meta_line_count(std::string_view bytes) {
  // Skips the version byte and reads the varint that follows it. A cut-short stream throws
  // QELError, which becomes nullopt.
  try {
    ByteReader meta(bytes, columnar::META_STREAM);
    meta.byte();
    return meta.varint();
  } catch (const QELError&) {
    return std::nullopt;
  }
}

}  // namespace

// Quotes matter only when a field starts with one. After the closing quote, scanning resumes, so
// "q"z,1 gives "q"z and 1. An unclosed quote swallows the rest of the line. There is always at
// least one field: an empty line gives one empty field.
std::vector<std::string_view> split_fields(std::string_view line, char delimiter, bool quote_aware) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t i = start;
    if (quote_aware && i < line.size() && line[i] == '"') {
      // Skip to the closing quote ("" is a quote inside); an unclosed quote
      // runs to the end of the line.
      ++i;
      while (i < line.size()) {
        if (line[i] == '"') {
          // A doubled quote is skipped as a pair so it does not close the field.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
    }
    std::size_t end = line.find(delimiter, i);
    if (end == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
}

ColumnarDelimited::ColumnarDelimited(const std::string& delimiter, bool quote_aware) : quote_aware_(quote_aware) {
  if (delimiter.size() != 1) throw InvalidValue("delimiter must be a 1-character string, got " + repr_text(delimiter));
  delimiter_ = delimiter[0];
}

// The third member is the kept lines joined again, which is the exact text the streams stand for
// when max_lines cut the input short.
EncodeResult ColumnarDelimited::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  TextLines text = split_text_lines(read_file(input_path), max_lines);
  LinesResult encoded = encode_lines(text.lines, text.trailing_nl);
  return {std::move(encoded.streams), std::move(encoded.stats), join_text_lines(text.lines, text.trailing_nl)};
}

LinesResult ColumnarDelimited::encode_lines(const std::vector<std::string>& lines, bool trailing_nl) {
  std::string shape;
  TypedColumnsWriter columns;
  std::size_t ncols = 0;
  for (std::size_t r = 1; r < lines.size(); ++r) {
    std::vector<std::string_view> fields = split_fields(lines[r], delimiter_, quote_aware_);
    // split_fields always yields at least one field, so every shape entry is at least 1, which
    // decode_columnar relies on when it refuses 0.
    append_varint(shape, fields.size());
    if (fields.size() > ncols) ncols = fields.size();
    for (std::size_t c = 0; c < fields.size(); ++c) columns.add(c, fields[c]);
  }

  // The byte order here must match what decode_columnar and stream_limits read.
  std::string meta;
  meta += static_cast<char>(FORMAT_VERSION);
  append_varint(meta, lines.size());
  meta += static_cast<char>(trailing_nl ? 1 : 0);
  meta += delimiter_;
  meta += static_cast<char>(quote_aware_ ? 1 : 0);
  append_varint(meta, ncols);

  LinesResult out;
  out.streams.set(columnar::META_STREAM, std::move(meta));
  // An empty first line stores no head, and decode reads an absent head as empty, so the output is
  // the same.
  if (!lines.empty() && !lines[0].empty()) out.streams.set(columnar::HEAD_STREAM, lines[0]);
  if (!shape.empty()) out.streams.set(columnar::SHAPE_STREAM, std::move(shape));
  if (!columns.empty()) columns.finish(out.streams);
  out.stats["lines"] = lines.size();
  out.stats["columns"] = ncols;
  out.stats["delimiter"] = std::string(1, delimiter_);
  out.stats["quote_aware"] = quote_aware_;
  return out;
}

// The meta cap is 1 + 10 + 3 + 10 = 24 bytes, checked after the version byte. Shape gets 10 bytes
// per line counted in meta: 1000 lines allow 10000 bytes. The product saturates at UINT64_MAX
// instead of wrapping. An unreadable meta falls back to the small ceiling and leaves the error to
// the decoder.
StreamLimits ColumnarDelimited::stream_limits() const {
  StreamLimits limits;
  limits
      .cap(columnar::META_STREAM, StreamLimit{SMALL_STREAM_CEILING,
                                              [](std::string_view head) -> std::uint64_t {
                                                ByteReader meta(head, columnar::META_STREAM);
                                                if (!meta.at_end() && meta.byte() != FORMAT_VERSION)
                                                  meta.fail("unknown format version");
                                                // version, line count, newline, delimiter, quote mode, column count
                                                return 1 + MAX_VARINT_BYTES + 3 + MAX_VARINT_BYTES;
                                              }})
      .cap_by(columnar::SHAPE_STREAM, columnar::META_STREAM,
              [](std::string_view meta, const StoredLength&) -> std::uint64_t {
                // A field count for every line after the first.
                const std::optional<std::uint64_t> lines = meta_line_count(meta);
                if (!lines) return SMALL_STREAM_CEILING;
                return *lines > UINT64_MAX / MAX_VARINT_BYTES ? UINT64_MAX : *lines * MAX_VARINT_BYTES;
              });
  return limits;
}

std::string ColumnarDelimited::decode(const StreamMap& streams) { return decode_columnar(streams, DECODE_OUTPUT_MAX); }

std::string decode_columnar(const StreamMap& streams, std::uint64_t output_limit) {
  ByteReader meta(streams.get_or_empty(columnar::META_STREAM), columnar::META_STREAM);
  if (meta.byte() != FORMAT_VERSION) meta.fail("unknown format version");
  std::uint64_t nlines = meta.varint();
  std::uint8_t trailing = meta.byte();
  if (trailing > 1) meta.fail("bad trailing-newline flag");
  char delimiter = static_cast<char>(meta.byte());
  // The quote mode is read only to advance past it, since decoding never needs it.
  meta.byte();  // quote mode: fields are stored with their quotes
  std::uint64_t ncols = meta.varint();
  meta.expect_end();

  ByteReader shape(streams.get_or_empty(columnar::SHAPE_STREAM), columnar::SHAPE_STREAM);
  // Every varint takes at least one byte, so fewer bytes than the nlines - 1 shapes means the
  // shapes are missing. This refuses the input before the loop. The nlines > 0 test keeps nlines -
  // 1 from wrapping.
  if (nlines > 0 && nlines - 1 > shape.remaining()) shape.fail("fewer row shapes than lines");
  TypedColumnsReader columns(streams);
  if (columns.columns() > ncols) meta.fail("more columns stored than the table has");

  std::string out;
  if (nlines > 0) out += streams.get_or_empty(columnar::HEAD_STREAM);
  for (std::uint64_t r = 1; r < nlines; ++r) {
    // A newline before each later line reproduces the join of the original lines.
    out += '\n';
    std::uint64_t nfields = shape.varint();
    // A field count of 0 is never written by the encoder, and a count above ncols would ask for a
    // column the table does not have.
    if (nfields == 0 || nfields > ncols) shape.fail("bad field count");
    for (std::size_t c = 0; c < nfields; ++c) {
      if (c) out += delimiter;
      out += columns.next(c);
    }
    // The limit is checked after each whole line, so the output can pass it by at most one line
    // before the error.
    if (out.size() > output_limit) throw QELError("decoded table exceeds the output limit");
  }
  if (trailing) out += '\n';
  // Leftover shapes or unread column cells are refused too, so the streams must describe the table
  // exactly.
  shape.expect_end();
  columns.expect_consumed();
  return out;
}

}  // namespace qel
