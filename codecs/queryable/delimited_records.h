// How the bytes of a delimited table read as records and fields: the one
// reading every query of a qcolumnar table answers by, the usual reading of
// CSV files:
//   - a record ends at a line end outside a quoted field: LF, CR LF, or a CR
//     alone;
//   - fields are split at the delimiter;
//   - with quote handling, a field that begins with a double quote runs to
//     the next lone double quote ("" inside stands for one), delimiters and
//     line ends included; what follows the closing quote up to the next
//     delimiter or line end joins the field; a double quote anywhere else is
//     an ordinary byte, and a quoted field still open where the bytes end
//     ends there;
//   - without quote handling a double quote is an ordinary byte;
//   - a record with nothing before its line end is one empty field.
// The width of a table is the number of fields of its first record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

struct DelimitedSyntax {
  char delim = ',';
  bool quote_aware = false;
};

// Whether a quote-aware reading stands inside a quoted field after the bytes
// fed so far: a line feed there belongs to a field, not to the end of a
// record.
class QuoteTracker {
 public:
  explicit QuoteTracker(char delim) : delim_(delim) {}
  void restart() { state_ = State::field_start; }  // a record begins
  void feed(std::string_view bytes);
  bool in_quotes() const { return state_ == State::quoted; }

 private:
  enum class State : unsigned char { field_start, bare, quoted, quote_in_quoted };
  char delim_;
  State state_ = State::field_start;
};

// The records of some bytes, one at a time; the bytes hold at least one.
// `line_feed_after`: the bytes stood before a line feed in the input (a
// stored record is kept without the line feed that ended it), which a
// quoted field still open at their end holds.
class DelimitedRecords {
 public:
  DelimitedRecords(std::string_view bytes, DelimitedSyntax syntax, bool line_feed_after = false)
      : bytes_(bytes), syntax_(syntax), line_feed_after_(line_feed_after) {}
  // The next record's fields (views valid until the next call and as long as
  // the bytes); false once the bytes are read.
  bool next(std::vector<std::string_view>& fields);

 private:
  std::string_view bytes_;
  DelimitedSyntax syntax_;
  bool line_feed_after_;
  std::size_t pos_ = 0;
  bool started_ = false;
  std::string arena_;                                       // the record's field values, back to back
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // each field's place in arena_
};

// The number of fields of the first record of `bytes`.
std::size_t first_record_width(std::string_view bytes, DelimitedSyntax syntax, bool line_feed_after = false);

// The records of an input fed in pieces, read as DelimitedRecords reads the
// whole of it, counted without their fields: how many there are, how many
// are as wide as the first (the table's rows, that first record included)
// and, with quote handling, how many fields open with a quote, how many of
// those close with text after the closing quote (not the delimiter, a line
// end or the end of the input), and whether one is still open where the
// input ends. An input that ends with a line end has no record after it; an
// empty one has none at all.
class RowCounter {
 public:
  explicit RowCounter(DelimitedSyntax syntax) : syntax_(syntax) {}
  void feed(std::string_view bytes);
  // Ends the record still open, if any; call once after the last feed.
  void finish();
  std::uint64_t records() const { return records_; }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t quoted_fields() const { return quoted_fields_; }
  std::uint64_t text_after_closing_quote() const { return text_after_closing_quote_; }
  bool open_at_end() const { return open_at_end_; }

 private:
  void end_record();
  enum class State : unsigned char { field_start, bare, quoted, quote_in_quoted };
  DelimitedSyntax syntax_;
  State state_ = State::field_start;
  std::uint64_t fields_ = 1;   // fields of the record being read
  bool in_record_ = false;     // bytes of a record were read since the last line end
  bool after_cr_ = false;      // a CR ended the last record: a line feed next belongs to it
  std::uint64_t width_ = 0;    // the first record's width, once read
  std::uint64_t records_ = 0, rows_ = 0, quoted_fields_ = 0, text_after_closing_quote_ = 0;
  bool open_at_end_ = false;
};

}  // namespace qel
