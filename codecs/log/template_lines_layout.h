// The parts of the "lines" stream as the template encoder writes them and
// the decoder reads them (template_lines.h lists the parts): the bytes that
// mark a template's clock numbers and values, the part names, how a value's
// column is numbered, and the plain-text forms of the verbatim lines and of
// the value columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel::template_lines {

inline constexpr char CLOCK = '\x02';  // the next number of this clock slot's column
inline constexpr char SLOT = '\x03';   // the next value of this slot's column
inline constexpr std::uint8_t FORMAT_VERSION = 3;
// How many template bytes before a value pick its column, unless the
// CONTEXT_PART says otherwise.
inline constexpr std::size_t CONTEXT_BYTES = 32;

inline constexpr const char* CLOCK_PREFIX = "c";
inline constexpr const char* VALUE_PREFIX = "v";
inline constexpr const char* TEXT_COLUMNS = "values";
// How many template bytes before a value pick its column, when not
// CONTEXT_BYTES: one byte.
inline constexpr const char* CONTEXT_PART = "context";
// The frame keeps each verbatim line as varint length + bytes; the stream
// holds them as text, a newline after each, which the back-end codes better
// (the lines themselves hold no newline).
inline constexpr const char* VERBATIM = "verbatim";

// The column of a value: chosen by the template text just before it, so
// that the addresses after "from " or the users after "user " share a column
// whatever the line's template. How much of that text counts is the
// chunk's choice: CONTEXT_BYTES keeps like values apart, and none at all puts
// a line's values side by side in one column, which serves logs that name
// the same things on lines of many shapes (a package on each of its install
// steps). Values of a long line past SLOTS_PER_TEMPLATE stay together in one
// column of their template. Columns are numbered by first use, in line
// order, so encoder and decoder agree; past the cap all share the last one.
class ColumnNumbering {
 public:
  explicit ColumnNumbering(std::size_t context_bytes) : context_bytes_(context_bytes) {}

  std::size_t of(std::uint64_t tid, std::size_t slot, std::string_view tmpl_before);

 private:
  std::size_t context_bytes_;
  std::unordered_map<std::string, std::size_t> columns_;
  std::size_t count_ = 0;
};

// The verbatim lines of the frame as text, and back (QELError for text that
// does not end in a newline).
std::string verbatim_as_text(std::string_view frame);
std::string verbatim_as_frame(std::string_view text);

// Varint column count, varint byte length of each column, then the columns
// (each value followed by a newline).
std::string join_text_columns(const std::vector<std::string>& columns);

// The values of each column as the text columns hold them.
class TextColumnsReader {
 public:
  explicit TextColumnsReader(std::string_view bytes);
  std::string_view next(std::size_t column);
  void expect_consumed() const;

 private:
  std::vector<std::string_view> columns_;
};

}  // namespace qel::template_lines
