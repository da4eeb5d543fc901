// Column names from a delimited table's header record.
#include "codecs/queryable/delimited_column_names.h"

#include <algorithm>
#include <exception>

#include "codecs/queryable/block_codec.h"
#include "codecs/queryable/delimited_tail_rows.h"
#include "codecs/queryable/tail_region.h"
#include "common/task_pool.h"
#include "common/utf8.h"

namespace qel {

namespace {

// Whether the first record names the columns: a header does, and so does
// the first record of an all-text table written before such a record could
// be said to be data alone.
bool first_record_names(const QueryMeta& meta) {
  if (meta.ncols == 0) return false;
  if (meta.header) return true;
  return !meta.unnamed && std::all_of(meta.coltypes.begin(), meta.coltypes.end(), [](int t) { return t == T_TEXT; });
}


std::optional<std::vector<std::string>> first_record_cells(const QueryMeta& meta, const NameReads& reads) {
  if (meta.first_record_in_tail) return first_record_fields(TailCursor(meta.tail_len, reads.tail), meta);
  if (meta.nrg == 0) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(meta.ncols);
  std::vector<std::string> raws(n);
  std::vector<std::exception_ptr> errors(n);
  std::size_t fetched = 0;
  for (; fetched < n; ++fetched) {
    try {
      raws[fetched] = reads.block(fetched);
    } catch (...) {
      errors[fetched] = std::current_exception();
      break;
    }
  }
  std::vector<std::string> names(n);
  TaskPool::shared().run_indexed(fetched, [&](std::size_t c) {
    try {
      names[c] = block_first_cell(raws[c]);
    } catch (...) {
      errors[c] = std::current_exception();
    }
  });
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> delimited_column_names(const QueryMeta& meta, const NameReads& reads) {
  // A table carried on from another container answers to that table's names.
  if (meta.names) return meta.names;
  // A first record that is data names nothing: its cells are a row.
  if (!first_record_names(meta)) return std::nullopt;
  std::optional<std::vector<std::string>> names = first_record_cells(meta, reads);
  // The mark a spreadsheet writes first is no part of the first name.
  if (names && !names->empty()) (*names)[0] = std::string(without_byte_order_mark((*names)[0]));
  return names;
}

}  // namespace qel
