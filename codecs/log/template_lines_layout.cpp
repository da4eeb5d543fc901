// The parts of the "lines" stream (see template_lines_layout.h).
#include "codecs/log/template_lines_layout.h"

#include <algorithm>

#include "common/errors.h"
#include "core/byte_reader.h"
#include "core/varint.h"
#include "codecs/log/template_lines.h"

namespace qel::template_lines {
namespace {

// Values of a long line past this many stay together, in line order.
constexpr std::size_t SLOTS_PER_TEMPLATE = 16;

}  // namespace

// The key is the last context_bytes_ bytes of the template text before the slot, or the whole text
// when shorter. With 32, a 50-byte prefix keeps its last 32 bytes and a 10-byte prefix "Accepted
// from " keys as itself. Slots from the 16th on key by the template id alone, so they all share
// one column of their template.
std::size_t ColumnNumbering::of(std::uint64_t tid, std::size_t slot, std::string_view tmpl_before) {
  std::string key;
  if (slot >= SLOTS_PER_TEMPLATE) {
    key = '\x01' + std::to_string(tid);  // no template text holds 0x01
  } else {
    key = tmpl_before.substr(tmpl_before.size() - std::min(tmpl_before.size(), context_bytes_));
  }
  // try_emplace hands out count_ only to a new key, so a key keeps its first number and encoder
  // and decoder, numbering keys in the same order, agree.
  auto [it, added] = columns_.try_emplace(std::move(key), count_);
  // count_ stops at TEMPLATE_COLUMNS_MAX - 1, so 4095 is both the last distinct column and the one
  // every later new key gets.
  if (added && count_ + 1 < TEMPLATE_COLUMNS_MAX) ++count_;
  return it->second;
}

// Each length-prefixed line becomes its bytes plus a newline. A prefix takes at least one byte
// where the newline takes one, so the text never outgrows the reserved frame size.
std::string verbatim_as_text(std::string_view frame) {
  ByteReader r(frame, VERBATIM);
  std::string text;
  text.reserve(frame.size());
  while (!r.at_end()) {
    text += r.length_prefixed();
    text += '\n';
  }
  return text;
}

std::string verbatim_as_frame(std::string_view text) {
  // After this check every remaining text ends in a newline, so the find below always succeeds.
  if (!text.empty() && text.back() != '\n') throw QELError("corrupt 'verbatim' part: unterminated line");
  std::string frame;
  frame.reserve(text.size() + text.size() / 8);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    append_varint(frame, nl);
    frame.append(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return frame;
}

std::string join_text_columns(const std::vector<std::string>& columns) {
  std::string out;
  append_varint(out, columns.size());
  for (const std::string& c : columns) append_varint(out, c.size());
  for (const std::string& c : columns) out += c;
  return out;
}

TextColumnsReader::TextColumnsReader(std::string_view bytes) {
  if (bytes.empty()) return;
  ByteReader r(bytes, TEXT_COLUMNS);
  // The column lengths are all read before any column bytes, matching the order join_text_columns
  // writes them.
  std::uint64_t count = r.count(1);
  if (count > TEMPLATE_COLUMNS_MAX) r.fail("too many columns");
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t i = 0; i < count; ++i) sizes.push_back(r.varint());
  for (std::uint64_t size : sizes) columns_.push_back(r.bytes(size));
  r.expect_end();
}

// Each column is a view that shrinks as its values are taken, so columns advance independently, in
// the order their slots are met.
std::string_view TextColumnsReader::next(std::size_t column) {
  if (column >= columns_.size()) throw QELError("corrupt 'values' stream: missing column");
  std::string_view& rest = columns_[column];
  std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) throw QELError("corrupt 'values' stream: unexpected end of a column");
  std::string_view v = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  return v;
}

// Bytes left in any column mean the stream held more values than the templates have slots.
void TextColumnsReader::expect_consumed() const {
  for (std::string_view c : columns_)
    if (!c.empty()) throw QELError("corrupt 'values' stream: values left over");
}

}  // namespace qel::template_lines
