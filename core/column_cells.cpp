// Column-major text and integer cells (see column_cells.h).
#include "core/column_cells.h"

#include <cstring>

#include "common/errors.h"
#include "core/varint.h"

namespace qel {

// Cells are newline-terminated, so a newline inside one would split it. Columns grow on demand:
// skipping an index leaves empty columns with count 0.
void TextColumnsWriter::add(std::size_t column, std::string_view cell) {
  if (cell.find('\n') != std::string_view::npos) throw AssertionFailure("a column cell holds a newline");
  if (column >= columns_.size()) columns_.resize(column + 1);
  Column& c = columns_[column];
  c.cells.append(cell);
  c.cells += '\n';
  ++c.count;
}

// All counts come before any cells so a reader can lay out its cursors first. For example, column
// 0 holding "a" and "bc" and column 1 holding "x" give varints 2, 2, 1, then "a\nbc\nx\n".
std::string TextColumnsWriter::finish() const {
  std::string out;
  append_varint(out, columns_.size());
  for (const auto& c : columns_) append_varint(out, c.count);
  for (const auto& c : columns_) out += c.cells;
  return out;
}

TextColumnsReader::TextColumnsReader(std::string_view stream, const std::string& stream_name)
    : data_(stream), name_(stream_name) {
  // An empty stream means no columns, so any later next() throws.
  if (stream.empty()) return;  // no text cells at all
  ByteReader r(stream, stream_name);
  std::uint64_t ncols = r.count(1);
  cursors_.resize(static_cast<std::size_t>(ncols));
  // Each count is checked against one byte per cell, the least a cell's newline takes.
  for (auto& c : cursors_) c.left = r.count(1);
  std::size_t pos = r.position();
  // Each column's cells are walked once here to find where the next column starts. That check is
  // why next() can search for the newline without handling its absence.
  for (auto& c : cursors_) {
    c.pos = pos;
    for (std::uint64_t i = 0; i < c.left; ++i) {
      const void* nl = pos < data_.size() ? std::memchr(data_.data() + pos, '\n', data_.size() - pos) : nullptr;
      if (!nl) r.fail("column cells run past the end");
      pos = static_cast<std::size_t>(static_cast<const char*>(nl) - data_.data()) + 1;
    }
  }
  // Every byte must belong to some column's cells.
  if (pos != data_.size()) r.fail("unexpected trailing bytes");
}

// The returned cell is a view into the stream, valid only as long as the stream is.
std::string_view TextColumnsReader::next(std::size_t column) {
  if (column >= cursors_.size() || cursors_[column].left == 0)
    throw QELError("corrupt '" + name_ + "' stream: column " + std::to_string(column) + " has too few cells");
  Cursor& c = cursors_[column];
  std::size_t nl = data_.find('\n', c.pos);  // present: checked when the cursors were laid out
  std::string_view cell = data_.substr(c.pos, nl - c.pos);
  c.pos = nl + 1;
  --c.left;
  return cell;
}

void TextColumnsReader::expect_consumed() const {
  for (const auto& c : cursors_)
    if (c.left) throw QELError("corrupt '" + name_ + "' stream: cells left over");
}

// Each value is stored as its signed difference from the column's previous value, so slowly
// changing columns give short varints.
void IntColumnsWriter::add(std::size_t column, std::int64_t value) {
  if (column >= columns_.size()) columns_.resize(column + 1);
  Column& c = columns_[column];
  // Values are at most 18 digits, so the difference cannot overflow.
  append_signed_varint(c.deltas, value - c.previous);
  c.previous = value;
  ++c.count;
}

// The same layout as the text columns: column count, per-column counts, then each column's deltas.
std::string IntColumnsWriter::finish() const {
  std::string out;
  append_varint(out, columns_.size());
  for (const auto& c : columns_) append_varint(out, c.count);
  for (const auto& c : columns_) out += c.deltas;
  return out;
}

IntColumnsReader::IntColumnsReader(std::string_view stream, const std::string& stream_name)
    : data_(stream), name_(stream_name) {
  if (stream.empty()) return;
  ByteReader r(stream, stream_name);
  std::uint64_t ncols = r.count(1);
  cursors_.resize(static_cast<std::size_t>(ncols));
  // One byte per value is the least a signed varint takes.
  for (auto& c : cursors_) c.left = r.count(1);
  for (auto& c : cursors_) {
    c.pos = r.position();
    // Every delta is decoded once only to find column boundaries and reject malformed varints; the
    // values themselves are discarded.
    for (std::uint64_t i = 0; i < c.left; ++i) r.signed_varint();
  }
  r.expect_end();
}

std::int64_t IntColumnsReader::next(std::size_t column) {
  if (column >= cursors_.size() || cursors_[column].left == 0)
    throw QELError("corrupt '" + name_ + "' stream: column " + std::to_string(column) + " has too few values");
  Cursor& c = cursors_[column];
  auto [delta, next] = decode_signed_varint(data_, c.pos);  // well-formed: checked when laid out
  c.pos = next;
  --c.left;
  std::int64_t value;
  // A corrupt stream's deltas could carry the running sum past the int64 range, which is refused
  // rather than wrapped.
  if (__builtin_add_overflow(c.previous, delta, &value))
    throw QELError("corrupt '" + name_ + "' stream: value out of range");
  c.previous = value;
  return value;
}

void IntColumnsReader::expect_consumed() const {
  for (const auto& c : cursors_)
    if (c.left) throw QELError("corrupt '" + name_ + "' stream: values left over");
}

// Accepts only the single canonical spelling: "007", "-0", "+5", "" and runs over 18 digits are
// refused, while "-12" gives -12.
bool parse_canonical_int(std::string_view text, std::int64_t& value) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 18) return false;
  if (digits[0] == '0' && (digits.size() > 1 || negative)) return false;
  std::int64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  value = negative ? -v : v;
  return true;
}

}  // namespace qel
