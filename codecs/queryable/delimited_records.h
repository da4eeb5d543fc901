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

}  // namespace qel
