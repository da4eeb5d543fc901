// Reading the rows of a delimited table's tail region.
#include "codecs/queryable/delimited_tail_rows.h"

#include "common/errors.h"

namespace qel {

namespace {
DelimitedSyntax syntax_of(const QueryMeta& meta) {
  const std::string delim = meta.delim.value_or(",");
  return DelimitedSyntax{delim.empty() ? ',' : delim[0], meta.quote_aware};
}

// The number of the input's last record when no line feed ends it; every
// other record was ended by one.
std::uint64_t unterminated_record(const QueryMeta& meta) {
  return meta.final_newline || meta.nlines == 0 ? UINT64_MAX : meta.nlines - 1;
}
}  // namespace

DelimitedTailRows::DelimitedTailRows(TailCursor cursor, const QueryMeta& meta)
    : cursor_(std::move(cursor)),
      syntax_(syntax_of(meta)),
      ncols_(static_cast<std::size_t>(meta.ncols)),
      header_in_tail_(meta.header && meta.first_record_in_tail),
      unterminated_(unterminated_record(meta)) {}

bool DelimitedTailRows::next(std::uint64_t& structured_before, std::vector<std::optional<std::string_view>>& cells) {
  for (;;) {
    if (!records_ || !records_->next(fields_)) {
      std::uint64_t record = 0;
      std::string_view raw;
      if (!cursor_.next(record, raw)) return false;
      // Records before this one that are not in the tail are structured rows.
      structured_before_ = record - scanned_++;
      at_first_record_ = record == 0;
      records_.emplace(raw, syntax_, record != unterminated_);
      continue;
    }
    const bool header = at_first_record_ && header_in_tail_;
    at_first_record_ = false;
    if (header) continue;
    if (fields_.size() != ncols_) {
      ++other_width_;
      continue;
    }
    structured_before = structured_before_;
    cells.assign(fields_.begin(), fields_.end());
    return true;
  }
}

std::vector<std::string> first_record_fields(TailCursor cursor, const QueryMeta& meta) {
  std::uint64_t record = 0;
  std::string_view raw;
  if (!cursor.next(record, raw) || record != 0) throw QELError("corrupt tail region (the first record is missing)");
  DelimitedRecords records(raw, syntax_of(meta), unterminated_record(meta) != 0);
  std::vector<std::string_view> fields;
  records.next(fields);
  if (fields.size() != meta.ncols) throw QELError("corrupt tail region (the first record is not as wide as the table)");
  return std::vector<std::string>(fields.begin(), fields.end());
}

}  // namespace qel
