// Reading a delimited table's bytes as records and fields.
#include "codecs/queryable/delimited_records.h"

namespace qel {

namespace {
// CR and LF each end a record. Folding CR LF into one line end is left to the readers.
bool line_end(char c) { return c == '\n' || c == '\r'; }
}  // namespace

// Runs the same state machine as DelimitedRecords::next with quotes always honoured. It keeps no
// fields, and its state carries across calls. After `a,"b` it stands in quotes, so a following LF
// belongs to the field.
void QuoteTracker::feed(std::string_view bytes) {
  for (char c : bytes) {
    switch (state_) {
      case State::field_start:
        // A quote opens a quoted field only at a field's start. Inside a bare field it is an
        // ordinary byte.
        state_ = c == '"' ? State::quoted : (c == delim_ || line_end(c)) ? State::field_start : State::bare;
        break;
      case State::bare:
        if (c == delim_ || line_end(c)) state_ = State::field_start;
        break;
      case State::quoted:
        if (c == '"') state_ = State::quote_in_quoted;
        break;
      case State::quote_in_quoted:
        state_ = c == '"' ? State::quoted : (c == delim_ || line_end(c)) ? State::field_start : State::bare;
        break;
    }
  }
}

// `started_` makes empty bytes yield one record holding one empty field. After that, reaching the
// end returns false. So "a\n" gives ["a"] and then false, with no empty record after the line end.
bool DelimitedRecords::next(std::vector<std::string_view>& fields) {
  if (started_ && pos_ >= bytes_.size()) return false;
  started_ = true;
  // The arena is reused, so views handed out by the previous call no longer hold.
  arena_.clear();
  spans_.clear();
  std::size_t field_at = 0;
  // Fields are kept as offsets into the arena, not as views, because the arena may reallocate as
  // the record grows.
  auto end_field = [&] {
    spans_.emplace_back(field_at, arena_.size() - field_at);
    field_at = arena_.size();
  };
  enum class State { field_start, bare, quoted, quote_in_quoted } state = State::field_start;
  const char d = syntax_.delim;
  for (;;) {
    if (pos_ >= bytes_.size()) {
      // A quoted field still open where stored bytes end held the line feed that followed them in
      // the input, so the line feed is restored.
      if (state == State::quoted && line_feed_after_) arena_ += '\n';
      end_field();
      break;
    }
    const char c = bytes_[pos_++];
    if (state != State::quoted && line_end(c)) {
      end_field();
      // CR LF is consumed as one line end. A lone CR ends the record too.
      if (c == '\r' && pos_ < bytes_.size() && bytes_[pos_] == '\n') ++pos_;
      break;
    }
    switch (state) {
      case State::field_start:
        if (syntax_.quote_aware && c == '"') {
          state = State::quoted;
        } else if (c == d) {
          end_field();
        } else {
          arena_ += c;
          state = State::bare;
        }
        break;
      case State::bare:
        if (c == d) {
          end_field();
          state = State::field_start;
        } else {
          arena_ += c;
        }
        break;
      case State::quoted:
        if (c == '"') state = State::quote_in_quoted;
        else arena_ += c;
        break;
      case State::quote_in_quoted:
        if (c == '"') {
          arena_ += c;
          state = State::quoted;
        } else if (c == d) {
          end_field();
          state = State::field_start;
        } else {
          // Text after a closing quote joins the field: `"ab"c,` gives `abc`.
          arena_ += c;
          state = State::bare;
        }
        break;
    }
  }
  fields.clear();
  // Views are made only once the arena is final.
  for (const auto& [at, len] : spans_) fields.push_back(std::string_view(arena_).substr(at, len));
  return true;
}

std::size_t first_record_width(std::string_view bytes, DelimitedSyntax syntax, bool line_feed_after) {
  DelimitedRecords records(bytes, syntax, line_feed_after);
  std::vector<std::string_view> fields;
  records.next(fields);
  return fields.size();
}

// The first record sets the width, and every record of that width, the first included, counts as a
// row. Widths 3, 3, 2, 3 give 4 records and 3 rows.
void RowCounter::end_record() {
  if (records_++ == 0) width_ = fields_;
  if (fields_ == width_) ++rows_;
  // A record with no delimiter still has one field. An empty line therefore ends a record of width
  // 1.
  fields_ = 1;
  state_ = State::field_start;
  in_record_ = false;
}

void RowCounter::feed(std::string_view bytes) {
  const char d = syntax_.delim;
  for (char c : bytes) {
    // `after_cr_` survives between feeds, so a CR ending one piece and an LF opening the next
    // count as one line end.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (state_ != State::quoted && line_end(c)) {
      end_record();
      after_cr_ = c == '\r';
      continue;
    }
    // Marks a record as begun, so finish can end it when no line end follows.
    in_record_ = true;
    switch (state_) {
      case State::field_start:
        if (syntax_.quote_aware && c == '"') {
          state_ = State::quoted;
          ++quoted_fields_;
        } else if (c == d) {
          ++fields_;
        } else {
          state_ = State::bare;
        }
        break;
      case State::bare:
        if (c == d) {
          ++fields_;
          state_ = State::field_start;
        }
        break;
      case State::quoted:
        if (c == '"') state_ = State::quote_in_quoted;
        break;
      case State::quote_in_quoted:
        if (c == '"') {
          state_ = State::quoted;
        } else if (c == d) {
          ++fields_;
          state_ = State::field_start;
        } else {
          // Counts a field with bytes between its closing quote and the next delimiter or line
          // end.
          ++text_after_closing_quote_;
          state_ = State::bare;
        }
        break;
    }
  }
}

void RowCounter::finish() {
  // Read before end_record, which resets the state.
  open_at_end_ = state_ == State::quoted;
  // When the input ends with a line end, no record is open and none is added.
  if (in_record_) end_record();
  after_cr_ = false;
}

}  // namespace qel
