// Counting a table's rows under both readings.
#include "codecs/queryable/quote_choice.h"

#include <cstring>

#include "codecs/queryable/record_source.h"

namespace qel {

void QuoteChoice::feed(std::string_view bytes) {
  plain_.feed(bytes);
  quoted_.feed(bytes);
}

void QuoteChoice::finish() {
  plain_.finish();
  quoted_.finish();
}

// A quoted field still open where the input ends would swallow everything after it, so it keeps
// the plain reading, unless the input was cut short, where the quote was only cut.
bool QuoteChoice::read_quotes(bool cut_short) const {
  // A quote cannot both open fields and split them.
  if (delim_ == '"' || quoted_.quoted_fields() == 0) return false;
  if (quoted_.open_at_end() && !cut_short) return false;
  if (quoted_.text_after_closing_quote() == 0) return true;
  // With text after a closing quote, quotes win only when they make at least as many rows as
  // splitting: 10 rows against 10 reads quotes, 9 against 10 splits.
  return quoted_.rows() >= plain_.rows();
}

bool QuoteChoice::well_formed(bool cut_short) const {
  return delim_ != '"' && quoted_.quoted_fields() > 0 && (!quoted_.open_at_end() || cut_short) &&
         quoted_.text_after_closing_quote() == 0;
}

bool read_quotes_of(std::string_view input, char delim) {
  // Without a quote the two readings are one.
  if (delim == '"' || !std::memchr(input.data(), '"', input.size())) return false;
  QuoteChoice choice(delim);
  choice.feed(input);
  choice.finish();
  return choice.read_quotes();
}

bool read_quotes_of_file(const std::string& path, char delim) {
  if (delim == '"') return false;
  QuoteChoice choice(delim);
  RecordSource lines = RecordSource::of_file(path, false);
  lines.skip_byte_order_mark();
  RecordSource::Record line;
  while (lines.next(line)) {
    choice.feed(line.raw);
    // The line feed that the record reader took off is given back, so both counters see record
    // ends as the input had them; an unterminated last record gets none.
    if (line.terminated) choice.feed("\n");
  }
  choice.finish();
  return choice.read_quotes();
}

}  // namespace qel
