// The columnar codec (see columnar_delimited.h).
#include "modules/columnar_codec/columnar_delimited.h"

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "core/byte_reader.h"
#include "core/column_cells.h"
#include "core/text_lines.h"
#include "core/varint.h"

namespace qel {
namespace {

constexpr std::uint8_t FORMAT_VERSION = 1;
constexpr std::uint8_t KIND_TEXT = 0;
constexpr std::uint8_t KIND_INT = 1;

}  // namespace

// Returns views into `line`, so they live only as long as it does, and always at least one field.
// An empty line gives one empty field, "a," gives "a" and "", and a field keeps its quotes:
// `"a,b",c` splits into `"a,b"` and `c`.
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
    // The search starts after the closing quote, so a delimiter inside quotes never cuts a field;
    // text after the quote stays in the field, as `"a"b` in `"a"b,c`.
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
  if (delimiter.size() != 1)
    throw InvalidValue("delimiter must be a 1-character string, got " + repr_text(delimiter));
  delimiter_ = delimiter[0];
}

EncodeResult ColumnarDelimited::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  TextLines text = split_text_lines(read_file(input_path), max_lines);
  LinesResult encoded = encode_lines(text.lines, text.trailing_nl);
  return {std::move(encoded.streams), std::move(encoded.stats), join_text_lines(text.lines, text.trailing_nl)};
}

LinesResult ColumnarDelimited::encode_lines(const std::vector<std::string>& lines, bool trailing_nl) {
  // First pass: cut the rows and learn which columns hold only integers.
  std::vector<std::vector<std::string_view>> rows;
  rows.reserve(lines.size() > 0 ? lines.size() - 1 : 0);
  std::vector<bool> integer_column;
  // The first pass only tests whether each field parses, so the value is thrown away.
  std::int64_t scratch;
  for (std::size_t r = 1; r < lines.size(); ++r) {
    rows.push_back(split_fields(lines[r], delimiter_, quote_aware_));
    const auto& fields = rows.back();
    // A column first seen in a later row starts as integer, so it is judged only by the rows that
    // reach it. A shorter row leaves the columns past its end unchanged.
    if (fields.size() > integer_column.size()) integer_column.resize(fields.size(), true);
    for (std::size_t c = 0; c < fields.size(); ++c)
      if (integer_column[c] && !parse_canonical_int(fields[c], scratch)) integer_column[c] = false;
  }

  std::string shape;
  TextColumnsWriter text;
  IntColumnsWriter ints;
  for (const auto& fields : rows) {
    // Each row's field count is stored, so decode knows how many cells to take, and rows may
    // differ in width.
    append_varint(shape, fields.size());
    for (std::size_t c = 0; c < fields.size(); ++c) {
      if (integer_column[c]) {
        std::int64_t value = 0;
        // This parse cannot fail, because the first pass cleared every field of this column.
        parse_canonical_int(fields[c], value);
        ints.add(c, value);
      } else {
        text.add(c, fields[c]);
      }
    }
  }

  // The meta layout is the version byte, the line count as a varint, the trailing-newline flag,
  // the delimiter byte, the quote flag, the column count and one kind byte per column. decode
  // reads it back in this order.
  std::string meta;
  meta += static_cast<char>(FORMAT_VERSION);
  append_varint(meta, lines.size());
  meta += static_cast<char>(trailing_nl ? 1 : 0);
  meta += delimiter_;
  meta += static_cast<char>(quote_aware_ ? 1 : 0);
  append_varint(meta, integer_column.size());
  std::size_t int_columns = 0;
  for (bool is_int : integer_column) {
    meta += static_cast<char>(is_int ? KIND_INT : KIND_TEXT);
    int_columns += is_int;
  }

  LinesResult out;
  out.streams.set("meta", std::move(meta));
  // Empty streams are left out. decode reads each one with get_or_empty, so a missing stream
  // counts as empty.
  if (!lines.empty() && !lines[0].empty()) out.streams.set("head", lines[0]);
  if (!shape.empty()) out.streams.set("shape", std::move(shape));
  if (!text.empty()) out.streams.set("text", text.finish());
  if (!ints.empty()) out.streams.set("ints", ints.finish());
  out.stats["lines"] = lines.size();
  out.stats["columns"] = integer_column.size();
  out.stats["int_columns"] = int_columns;
  out.stats["delimiter"] = std::string(1, delimiter_);
  out.stats["quote_aware"] = quote_aware_;
  return out;
}

std::string ColumnarDelimited::decode(const StreamMap& streams) {
  ByteReader meta(streams.get_or_empty("meta"), "meta");
  if (meta.byte() != FORMAT_VERSION) meta.fail("unknown format version");
  std::uint64_t nlines = meta.varint();
  std::uint8_t trailing = meta.byte();
  if (trailing > 1) meta.fail("bad trailing-newline flag");
  char delimiter = static_cast<char>(meta.byte());
  // The quote flag is read only to keep its place, because quoted fields are rebuilt as stored.
  meta.byte();  // quote mode: fields are stored with their quotes
  std::uint64_t ncols = meta.count(1);
  std::vector<std::uint8_t> kinds(static_cast<std::size_t>(ncols));
  for (auto& k : kinds) {
    k = meta.byte();
    if (k > KIND_INT) meta.fail("unknown column kind");
  }
  meta.expect_end();

  ByteReader shape(streams.get_or_empty("shape"), "shape");
  // Each row's varint takes at least one byte, so nlines 3 needs at least 2 shape bytes. This
  // check runs before any output is built.
  if (nlines > 0 && nlines - 1 > shape.remaining()) shape.fail("fewer row shapes than lines");
  TextColumnsReader text(streams.get_or_empty("text"), "text");
  IntColumnsReader ints(streams.get_or_empty("ints"), "ints");

  std::string out;
  // Rows follow the head, each led by '\n'. For example, lines "a,b" and "1,2" with a trailing
  // newline give "a,b\n1,2\n".
  if (nlines > 0) out += streams.get_or_empty("head");
  for (std::uint64_t r = 1; r < nlines; ++r) {
    out += '\n';
    std::uint64_t nfields = shape.varint();
    // The count is bounded by ncols, so kinds[c] below stays in range.
    if (nfields == 0 || nfields > ncols) shape.fail("bad field count");
    for (std::size_t c = 0; c < nfields; ++c) {
      if (c) out += delimiter;
      if (kinds[c] == KIND_INT) {
        out += std::to_string(ints.next(c));
      } else {
        out += text.next(c);
      }
    }
  }
  if (trailing) out += '\n';
  // After the output is built, every stream must be fully used, so leftover bytes in shape, text
  // or ints reject the archive.
  shape.expect_end();
  text.expect_consumed();
  ints.expect_consumed();
  return out;
}

}  // namespace qel
