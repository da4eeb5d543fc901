// The rule that tells a column number from a column name when a query names
// a column by text, shared by the queryable blocks and every reader so that
// "3", "-1" and "name" mean the same column whoever is asked: a non-empty
// run of digits once every leading '-' is removed is a number, anything
// else a name.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

struct ColumnText {
  enum Kind { name, number, too_large } kind;
  std::int64_t value = 0;  // for `number`
};

// How `text` names a column. "--2" passes the digit test but is no integer
// and raises InvalidValue ("invalid literal for int() with base 10: '--2'").
// A number beyond the signed 64-bit range is `too_large`: how that is
// refused is the caller's wording.
ColumnText read_column_text(const std::string& text);

}  // namespace qel
