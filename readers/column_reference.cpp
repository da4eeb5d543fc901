// Column references shared by the readers.
#include "readers/column_reference.h"

#include <algorithm>
#include <utility>

#include "codecs/queryable/column_text.h"
#include "common/errors.h"
#include "common/printed_forms.h"

namespace qel {

// A text reference is looked up as itself and shown quoted in messages; any other value uses one
// plain printed form for both, so the integer 3 gives text "3" shown as 3, and null gives "None".
ReferenceText reference_text(const QueryValue& col) {
  if (col.is_string()) {
    const std::string& s = col.get_ref<const std::string&>();
    return {s, repr_text(s)};
  }
  std::string plain;
  if (col.is_number_float())
    plain = repr_float(col.get<double>());
  else if (col.is_null())
    plain = "None";
  else if (col.is_boolean())
    plain = col.get<bool>() ? "True" : "False";
  else
    plain = col.dump();
  return {plain, plain};
}

std::optional<std::int64_t> integer_reference(const QueryValue& col) {
  // true counts as column 1 and false as column 0.
  if (col.is_boolean()) return col.get<bool>() ? 1 : 0;
  if (col.is_number_integer()) {
    // An unsigned value above INT64_MAX is refused here, because reading it as int64 would wrap it
    // to a negative position (2^63 would become the last-from-end reference -2^63).
    if (col.is_number_unsigned() && col.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw InvalidValue("column index " + col.dump() + " is too large");
    return col.get<std::int64_t>();
  }
  if (!col.is_string()) return std::nullopt;
  const std::string& text = col.get_ref<const std::string&>();
  const ColumnText reference = read_column_text(text);
  // A text that read_column_text classes as a name yields absent, leaving the caller to look it up
  // among the names.
  if (reference.kind == ColumnText::name) return std::nullopt;
  if (reference.kind == ColumnText::too_large) throw InvalidValue("column index " + text + " is too large");
  return reference.value;
}

// Linear walk over the names, so the first equal entry wins and a missing name gives absent.
std::optional<std::int64_t> position_of(const std::vector<std::string>& names, const std::string& text) {
  auto at = std::find(names.begin(), names.end(), text);
  if (at == names.end()) return std::nullopt;
  return at - names.begin();
}

NamedColumns::NamedColumns(std::optional<std::vector<std::string>> names) : names_(std::move(names)) {
  // With no names given, first_ stays empty and every lookup answers absent.
  if (!names_) return;
  first_.reserve(names_->size());
  // A name given twice keeps its first place.
  for (std::size_t c = 0; c < names_->size(); ++c) first_.emplace((*names_)[c], static_cast<std::int64_t>(c));
}

// One hash look-up, whatever the number of names.
std::optional<std::int64_t> NamedColumns::position_of(const std::string& name) const {
  const auto at = first_.find(name);
  if (at == first_.end()) return std::nullopt;
  return at->second;
}

}  // namespace qel
