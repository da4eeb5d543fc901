// Decoding a queryable table back to its exact bytes.
#include "codecs/queryable/table_decoder.h"

#include <deque>

#include "common/errors.h"
#include "common/task_pool.h"
#include "common/utf8.h"
#include "codecs/queryable/block_codec.h"
#include "codecs/queryable/decoded_blocks.h"
#include "codecs/queryable/tail_region.h"

namespace qel {

// Returns a reference into `streams` itself, so it stays valid only as long as the map holds that
// stream.
const std::string& require_stream(const StreamMap& streams, const std::string& name) {
  const std::string* s = streams.find(name);
  if (!s) throw KeyLookup("'" + name + "'");
  return *s;
}

namespace {

// Groups whose blocks decode at once: enough blocks to keep every thread
// busy, one group when there is only one thread.
std::size_t groups_decoded_ahead(std::size_t ncols) {
  // The caller passes the blocks per group (columns plus any layout block), aiming at about two
  // blocks per thread. For example, 4 threads and 3 blocks give (8 + 2) / 3 = 3 groups; the result
  // is kept between 1 and 8.
  const std::size_t threads = TaskPool::shared().threads();
  if (threads <= 1 || ncols == 0) return 1;
  std::size_t groups = (2 * threads + ncols - 1) / ncols;
  return groups < 1 ? 1 : (groups > 8 ? 8 : groups);
}

QELError over_limit(std::uint64_t limit) {
  return QELError("decoded table exceeds the output limit of " + std::to_string(limit) + " bytes");
}
}  // namespace

std::vector<std::string_view> split_cells(std::string_view text, std::uint64_t rows) {
  std::vector<std::string_view> cells;
  // Each cell after the first needs a line feed, so text of length L holds at most L + 1 cells.
  // Rejecting a larger row count here also keeps `reserve` from taking a corrupt row count.
  if (rows > text.size() + 1) throw QELError("corrupt block (fewer cells than rows)");
  cells.reserve(static_cast<std::size_t>(rows));
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The last cell has no terminator, so empty text still yields one empty cell.
      cells.push_back(text.substr(start));
      break;
    }
    cells.push_back(text.substr(start, nl - start));
    // Splitting stops one cell past the row count, so a block with far more cells than rows is not
    // split in full; the count check below then rejects it.
    if (cells.size() > rows) break;
    start = nl + 1;
  }
  if (cells.size() != rows) throw QELError("corrupt block (cell count differs from the row count)");
  return cells;
}

std::string decode_table(const StreamMap& streams, int kind, const RowWriter& write_row, std::uint64_t output_limit) {
  QueryMeta meta = parse_meta(require_stream(streams, "meta"));
  if (meta.kind != kind) throw QELError("queryable meta belongs to another codec");
  std::vector<IndexEntry> layout_index;
  std::vector<IndexEntry> index = parse_index(require_stream(streams, "index"), meta, &layout_index);
  std::string_view blocks = streams.get_or_empty("blocks");
  if (blocks.size() != meta.payload_len) throw QELError("blocks stream length differs from meta");
  // The tail region starts at tail_off inside "blocks"; the row-group blocks lie before it.
  TailCursor tail(blocks.substr(static_cast<std::size_t>(meta.tail_off)));

  std::string out;
  if (meta.byte_order_mark) out = UTF8_BYTE_ORDER_MARK;
  std::uint64_t record = 0;
  std::uint64_t tail_record = 0;
  std::string_view tail_raw;
  // The first tail record is read ahead, and tail_pending says whether one is waiting.
  bool tail_pending = tail.next(tail_record, tail_raw);

  auto end_record = [&](std::string_view terminator) {
    // Every record but the last gets its terminator; the last gets one only when the input ended
    // in a newline. With nlines = 3 and no final newline, records 0 and 1 are terminated and
    // record 2 is not.
    if (record + 1 < meta.nlines || meta.final_newline) out += terminator;
    ++record;
    if (out.size() > output_limit) throw over_limit(output_limit);
  };
  auto emit_tails = [&] {
    // A tail record owns its record number, so it is written before the structured row that would
    // otherwise take that number. With a tail record at 2, rows fill records 0 and 1, the tail
    // fills 2, and the third row becomes record 3.
    while (tail_pending && tail_record == record) {
      if (record >= meta.nlines) throw QELError("corrupt tail region (record beyond the table)");
      out.append(tail_raw);
      end_record("\n");
      tail_pending = tail.next(tail_record, tail_raw);
    }
    // A waiting tail record below the current number was passed over, so the region is out of
    // order.
    if (tail_pending && tail_record < record) throw QELError("corrupt tail region (records out of order)");
  };
  // Structured rows end with the table's line end, while tail records are ended with "\n" in
  // emit_tails.
  const std::string_view row_end = meta.crlf ? "\r\n" : "\n";

  std::size_t ncols = static_cast<std::size_t>(meta.ncols);
  // The blocks a group decodes: its columns, then its layout block if any.
  const std::size_t nblocks = static_cast<std::size_t>(meta.blocks_per_group());
  std::vector<BlockContent> contents(nblocks);
  std::vector<std::vector<std::string_view>> columns(nblocks);
  RowCells row;
  row.cells.resize(ncols);
  // The blocks of the next few groups decode in the background while the
  // rows of earlier ones are written; each block still meets every check
  // below in its serial order.
  const std::size_t lookahead = groups_decoded_ahead(nblocks);
  // The decode limit is shared out across every block that may be held ahead at once.
  const std::size_t limit_each = DecodedBlocks::limit_for(lookahead * nblocks);
  std::deque<DecodedBlocks> ahead;
  std::uint64_t next_group = 0;
  for (std::uint64_t g = 0; g < meta.nrg; ++g) {
    // The queue is topped up to `lookahead` groups. Column blocks are found in the index
    // group-major (group × ncols + column), and the layout block comes from layout_index.
    while (next_group < meta.nrg && ahead.size() < lookahead) {
      std::vector<std::string_view> raws;
      raws.reserve(nblocks);
      for (std::size_t c = 0; c < nblocks; ++c) {
        const IndexEntry& e = c < ncols ? index[static_cast<std::size_t>(next_group * meta.ncols + c)]
                                        : layout_index[static_cast<std::size_t>(next_group)];
        raws.push_back(blocks.substr(static_cast<std::size_t>(e.off), static_cast<std::size_t>(e.clen)));
      }
      ahead.emplace_back(std::move(raws), limit_each, meta.rows_in_group(next_group));
      ++next_group;
    }
    DecodedBlocks decoded = std::move(ahead.front());
    ahead.pop_front();
    std::uint64_t rows = meta.rows_in_group(g);
    bool any_map = false;
    // A group's cells all become output, so what the group holds decoded is
    // bounded by the output limit too (a block may expand a thousandfold).
    std::uint64_t held = out.size();
    for (std::size_t c = 0; c < nblocks; ++c) {
      contents[c] = decoded.take(c);
      held += contents[c].data.size();
      if (held > output_limit) throw over_limit(output_limit);
      columns[c] = decoded.take_cells(c, contents[c]);
      if (contents[c].map_len) {
        if (!meta.quote_aware || c >= ncols) throw QELError("corrupt block (quote map in a table without quotes)");
        // A quote map holds one bit per row, so 10 rows need (10 + 7) / 8 = 2 bytes.
        if (contents[c].map_len != (rows + 7) / 8) throw QELError("corrupt block (quote map size)");
        any_map = true;
      }
    }
    // `quoted` stays empty when no block of the group carries a map.
    row.quoted.assign(any_map ? ncols : 0, false);
    for (std::uint64_t r = 0; r < rows; ++r) {
      emit_tails();
      for (std::size_t c = 0; c < ncols; ++c) {
        row.cells[c] = columns[c][static_cast<std::size_t>(r)];
        if (any_map) {
          std::string_view map = contents[c].quote_map();
          // Row r's bit is bit r % 8 of byte r / 8, low bit first, so row 9 reads bit 1 of byte 1.
          // A column without a map counts as unquoted.
          row.quoted[c] = !map.empty() && (static_cast<unsigned char>(map[r / 8]) >> (r % 8)) & 1;
        }
      }
      if (meta.layout_column) row.layout = columns[ncols][static_cast<std::size_t>(r)];
      // Checked before writing, so a row is never emitted past the line count in meta.
      if (record >= meta.nlines) throw QELError("corrupt queryable table (more rows than lines)");
      write_row(out, row);
      end_record(row_end);
    }
  }
  // Tail records numbered after the last structured row come out here.
  emit_tails();
  if (tail_pending) throw QELError("corrupt tail region (records beyond the table)");
  if (record != meta.nlines) throw QELError("corrupt queryable table (line count differs from meta)");
  return out;
}

}  // namespace qel
