// Reading the rows of a JSON table's tail region.
#include "codecs/queryable/json_tail_rows.h"

#include "common/json_string.h"

namespace qel {

JsonTailRows::JsonTailRows(TailCursor cursor, const std::vector<std::string>& names)
    : cursor_(std::move(cursor)), ncols_(names.size()), scratch_(names.size()) {
  // A name given twice (possible only in tables written before layouts)
  // means its first column, as a query's column reference does.
  for (std::size_t c = 0; c < names.size(); ++c) columns_.emplace(names[c], c);
}

bool JsonTailRows::next(std::uint64_t& structured_before, std::vector<std::optional<std::string_view>>& cells) {
  std::uint64_t record = 0;
  std::string_view raw;
  while (cursor_.next(record, raw)) {
    // Records before this one that are not in the tail are structured rows.
    const std::uint64_t tail_before = scanned_++;
    if (!parse_object_line(raw, line_)) continue;
    structured_before = record - tail_before;
    cells.assign(ncols_, std::nullopt);
    for (const ObjectMember& m : line_.members) {
      auto it = columns_.find(decode_json_string_lenient(m.key));
      if (it == columns_.end()) continue;
      cells[it->second] = json_query_cell(m.value, scratch_[it->second]);
    }
    return true;
  }
  return false;
}

}  // namespace qel
