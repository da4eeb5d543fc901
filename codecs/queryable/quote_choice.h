// Whether a delimited table is read with quoted fields when its writer was
// not told. A table in which no field opens with a quote reads as it always
// did, split at every delimiter. A table that is well formed CSV, every
// field that opens with a quote closing with the delimiter, a line end or
// the end of the input right after its closing quote, reads with quoted
// fields, as every CSV reader reads it, whatever splitting would make of it.
// A quote that opens a field and never closes keeps the plain reading: read
// with quotes, it would swallow the rest of the input. Any other table (text
// after a closing quote) reads with quoted fields unless that makes fewer of
// its records rows of the table (records as wide as its first record) than
// splitting at every delimiter does; reading quoted fields only ever joins
// what splitting cuts apart, so when both make as many rows it leaves no
// more records out. Both readings are counted in one pass over the input,
// fed in pieces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/queryable/delimited_records.h"

namespace qel {

class QuoteChoice {
 public:
  explicit QuoteChoice(char delim) : plain_({delim, false}), quoted_({delim, true}), delim_(delim) {}
  void feed(std::string_view bytes);
  // Call once after the last feed; then the answers below hold.
  void finish();
  // Whether quoted fields are read. Never with '"' as the delimiter.
  // `cut_short`: the bytes fed are only the head of a longer input, cut
  // anywhere, so a quoted field open where they end was cut, not left open.
  bool read_quotes(bool cut_short = false) const;
  // Whether the table is well formed CSV: some field opens with a quote, and
  // every one that does closes right before the delimiter, a line end or the
  // end of the input (of the head, when `cut_short`, if it is still open).
  bool well_formed(bool cut_short = false) const;

 private:
  RowCounter plain_, quoted_;
  char delim_;
};

// The choice for a whole input held in memory (without the byte order mark
// it may begin with).
bool read_quotes_of(std::string_view input, char delim);
// The choice for a file, read through once in pieces, a byte order mark
// before its first record passed over.
bool read_quotes_of_file(const std::string& path, char delim);

}  // namespace qel
