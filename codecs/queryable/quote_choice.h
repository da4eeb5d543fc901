// Whether a delimited table is read with quoted fields when its writer was
// not told. A table in which no field opens with a quote reads as it always
// did, split at every delimiter. Otherwise quoted fields are read, as every
// CSV reader reads them, unless that makes fewer of its records rows of the
// table (records as wide as its first record) than splitting at every
// delimiter does, as a quote that opens a field and never closes as one
// would. Reading quoted fields only ever joins what splitting cuts apart, so
// when both readings make as many rows it leaves no more records out. Both
// are counted in one pass over the input, fed in pieces.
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
  bool read_quotes() const;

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
