// A query's keys resolved to columns, then answered by a scan of the
// table (query_scan.h).
#include "codecs/queryable/query_engine.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "codecs/queryable/column_predicate.h"
#include "codecs/queryable/column_text.h"
#include "codecs/queryable/query_scan.h"

namespace qel {

namespace {

std::string key_text(const QueryValue& key) { return key.is_string() ? repr_text(key.get<std::string>()) : key.dump(); }

// A column key of one table: a column number (read_column_text's rule for
// text) or a name. Unlike the readers' integer_reference, true/false and a
// number past 64 bits are columns this table does not have.
class Resolver {
 public:
  Resolver(std::uint64_t ncols, std::function<const std::vector<std::string>&()> names)
      : ncols_(ncols), names_(std::move(names)) {}

  std::size_t operator()(const QueryValue& key) const {
    std::int64_t index;
    if (key.is_number_integer()) {
      if (key.is_number_unsigned() && key.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        throw out_of_range(key);
      index = key.get<std::int64_t>();
    } else if (key.is_string()) {
      const std::string& s = key.get_ref<const std::string&>();
      const ColumnText text = read_column_text(s);
      if (text.kind == ColumnText::too_large) throw out_of_range(key);
      if (text.kind == ColumnText::number) {
        index = text.value;
      } else {
        const std::vector<std::string>& names = names_();
        for (std::size_t c = 0; c < names.size() && c < ncols_; ++c)
          if (names[c] == s) return c;
        throw KeyLookup("unknown column/field " + repr_text(s));
      }
    } else {
      throw KeyLookup("unknown column/field " + key_text(key));
    }
    std::int64_t n = static_cast<std::int64_t>(ncols_);
    if (index < 0) index += n;
    if (index < 0 || index >= n) throw out_of_range(key);
    return static_cast<std::size_t>(index);
  }

 private:
  KeyLookup out_of_range(const QueryValue& key) const {
    return KeyLookup("column " + key_text(key) + " out of range (" + std::to_string(ncols_) + " columns)");
  }
  std::uint64_t ncols_;
  std::function<const std::vector<std::string>&()> names_;
};

// The predicates of `where` by column: a later key naming the same column
// replaces the earlier predicate, which is then neither used nor checked.
std::vector<ColumnPredicate> predicates_of(const Where& where, const Resolver& resolve, const QueryScan& scan) {
  std::vector<std::pair<std::size_t, const QueryValue*>> chosen;
  for (const auto& [key, value] : where) {
    std::size_t col = resolve(key);
    bool replaced = false;
    for (auto& c : chosen)
      if (c.first == col) c.second = &value, replaced = true;
    if (!replaced) chosen.emplace_back(col, &value);
  }
  std::vector<ColumnPredicate> preds;
  for (const auto& [col, value] : chosen) preds.emplace_back(col, *value, scan.column_type(col));
  return preds;
}

// The projected columns; without a select, every column in order.
std::vector<std::size_t> projection_of(const Select& select, const Resolver& resolve, std::uint64_t ncols) {
  std::vector<std::size_t> projection;
  if (select) {
    for (const auto& key : *select) projection.push_back(resolve(key));
  } else {
    for (std::size_t c = 0; c < ncols; ++c) projection.push_back(c);
  }
  return projection;
}

}  // namespace

QueryResult run_query(const StreamMap& streams, int kind, const Where& where, const Select& select,
                      const ReadBlock& read_block, CellForm form, const NameSource& names,
                      const RowSink& sink) {
  QueryScan scan(streams, kind, read_block, form, names, sink);
  Resolver resolve(scan.column_count(), [&]() -> const std::vector<std::string>& { return scan.column_names(); });
  std::vector<ColumnPredicate> predicates = predicates_of(where, resolve, scan);
  std::vector<std::size_t> projection = projection_of(select, resolve, scan.column_count());
  return scan.run(std::move(predicates), std::move(projection));
}

}  // namespace qel
