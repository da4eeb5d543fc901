// How the readers read a column reference (an integer, a text of digits or a
// name) before looking anything up: the rules every reader shares, so that
// "3", 3 and "-1" mean the same column whichever reader is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codecs/queryable/query_engine.h"

namespace qel {

// The text a reference is looked up by among the column names, and how a
// message shows it: a text in quoted form, anything else in its plain form.
struct ReferenceText {
  std::string text;
  std::string shown;
};
ReferenceText reference_text(const QueryValue& col);

// An integer (or true/false as 1/0) as it is, and a text that
// read_column_text takes for a number, as that integer; absent for anything
// else. "--2" passes the digit test but is no integer (InvalidValue), and so
// is a value outside the signed 64-bit range. The readers take true/false
// and word a too-large number ("column index N is too large") unlike the
// queryable blocks' own resolver, which answers for one table of known width
// and refuses both as a column it does not have.
std::optional<std::int64_t> integer_reference(const QueryValue& col);

// The first position of `text` among `names`, or absent (a walk over them).
std::optional<std::int64_t> position_of(const std::vector<std::string>& names, const std::string& text);

// The names a table's columns answer to (absent when it names none), each
// with its first position, so that a name is found in one look-up whatever
// the table's width, as a position is.
class NamedColumns {
 public:
  explicit NamedColumns(std::optional<std::vector<std::string>> names);

  // The first position of `name` among the names, or absent.
  std::optional<std::int64_t> position_of(const std::string& name) const;
  // The names in the table's order, or absent.
  const std::optional<std::vector<std::string>>& names() const { return names_; }

 private:
  std::optional<std::vector<std::string>> names_;
  std::unordered_map<std::string, std::int64_t> first_;
};

}  // namespace qel
