// The qcolumnar codec: record splitting into cells, and the bytes of a row.
#include "codecs/qcolumnar/queryable_columnar.h"

#include <algorithm>

#include "codecs/qcolumnar/qcolumnar_layout.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/utf8.h"
#include "codecs/queryable/delimited_column_names.h"
#include "codecs/queryable/delimited_records.h"
#include "codecs/queryable/quote_choice.h"
#include "codecs/queryable/record_limit.h"
#include "codecs/queryable/record_source.h"
#include "codecs/queryable/row_group_writer.h"
#include "codecs/queryable/table_decoder.h"
#include "codecs/queryable/table_encoder.h"
#include "codecs/queryable/tail_region.h"

namespace qel {

namespace {

void split_plain(std::string_view s, char d, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t e = s.find(d, start);
    if (e == std::string_view::npos) {
      out.push_back(s.substr(start));
      return;
    }
    out.push_back(s.substr(start, e - start));
    start = e + 1;
  }
}

// RFC 4180 fields of a row the blocks hold exactly: a quoted field is
// written back as '"' + value with '"' doubled + '"', a bare one as it
// stands, so anything else (text after a closing quote) fails. So does a line
// end a block cannot carry or that would end the record when read: a line
// feed in a value, a CR outside quotes.
bool split_quoted(std::string_view s, char d, std::vector<std::string>& values, std::vector<bool>& quoted) {
  values.clear();
  quoted.clear();
  std::size_t pos = 0;
  for (;;) {
    if (pos < s.size() && s[pos] == '"') {
      std::string v;
      std::size_t i = pos + 1;
      for (;;) {
        if (i >= s.size()) return false;
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            v += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        v += s[i++];
      }
      if (v.find('\n') != std::string::npos) return false;
      values.push_back(std::move(v));
      quoted.push_back(true);
      if (i == s.size()) return true;
      if (s[i] != d) return false;
      pos = i + 1;
      continue;
    }
    std::size_t e = s.find(d, pos);
    std::string_view field = s.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    if (field.find('\r') != std::string_view::npos) return false;
    values.emplace_back(field);
    quoted.push_back(false);
    if (e == std::string_view::npos) return true;
    pos = e + 1;
  }
}

struct TableSettings {
  char delim = ',';
  std::uint64_t rg = DEFAULT_ROW_GROUP;
  BlockBackend backend = BlockBackend::Auto;
  bool bloom = false;
  bool quote_aware = false;
  std::optional<std::uint64_t> max_records;  // the records kept, absent for all
  TableHeader header = TableHeader::Detect;
  std::optional<TableContinuation> continues;
};

// A record's fields when the blocks can hold it as one row that reads back
// as it reads in the input (delimited_records.h): its line end is the
// table's and nothing in it ends a record or rebuilds differently.
class RowSplitter {
 public:
  explicit RowSplitter(const TableSettings& s) : delim_(s.delim), quote_aware_(s.quote_aware) {}
  bool split(const RecordSource::Record& rec) {
    if (!rec.row_candidate) return false;
    if (!quote_aware_) {
      if (rec.content.find('\r') != std::string_view::npos) return false;
      split_plain(rec.content, delim_, fields);
      return true;
    }
    if (!split_quoted(rec.content, delim_, values_, quoted)) return false;
    fields.clear();
    for (const auto& v : values_) fields.emplace_back(v);
    return true;
  }
  std::vector<std::string_view> fields;
  std::vector<bool> quoted;

 private:
  char delim_;
  bool quote_aware_;
  std::vector<std::string> values_;
};

// The rows of a record left to the tail: every record read from it that has
// the table's width weighs in the column types; the others are counted.
// Returns whether one of them is a row for certain (the table's first row
// may turn out to be its header).
class TailRowCounter {
 public:
  explicit TailRowCounter(const TableSettings& s) : syntax_{s.delim, s.quote_aware} {}
  bool add(RowGroupWriter& writer, const RecordSource::Record& rec, std::size_t ncols, bool first_record) {
    DelimitedRecords records(rec.raw, syntax_, rec.terminated);
    bool first = first_record, row = false;
    while (records.next(fields_)) {
      if (fields_.size() == ncols) {
        cells_.assign(fields_.begin(), fields_.end());
        if (first) {
          writer.add_first_row_outside_groups(cells_);
        } else {
          writer.add_row_outside_groups(cells_);
          row = true;
        }
      } else {
        ++other_width_;
      }
      first = false;
    }
    return row;
  }
  // Records read from the tail that are not as wide as the table.
  std::uint64_t other_width() const { return other_width_; }

 private:
  DelimitedSyntax syntax_;
  std::vector<std::string_view> fields_;
  std::vector<std::optional<std::string_view>> cells_;
  std::uint64_t other_width_ = 0;
};

bool all_text(const std::vector<int>& coltypes) {
  return std::all_of(coltypes.begin(), coltypes.end(), [](int t) { return t == T_TEXT; });
}

EncodeResult encode_table(RecordSource& src, const TableSettings& s) {
  std::optional<RowGroupWriter> writer;
  TailWriter tail(s.backend);
  RecordCount count;
  std::size_t ncols = 0;
  RecordSource::Record rec;
  RowSplitter row(s);
  TailRowCounter tail_rows(s);
  // Tail records holding rows, the first record counted apart: it holds the
  // first row, which may be the header.
  std::uint64_t rows_in_tail = 0;
  bool first_in_tail = false, first_holds_more = false;
  // A table carried on has its width and names already; its first record
  // is a row like any other.
  const bool carried_on = s.continues.has_value();
  while ((!s.max_records || count.records < *s.max_records) && src.next(rec)) {
    const bool structured = row.split(rec);
    const bool first = count.records == 0 && !carried_on;
    if (count.records == 0) {
      // The first record, wherever it goes, sets the table's width.
      ncols = carried_on   ? static_cast<std::size_t>(s.continues->width)
              : structured ? row.fields.size()
                           : first_record_width(rec.raw, {s.delim, s.quote_aware}, rec.terminated);
      first_in_tail = first && !structured;
      const TableHeader header = carried_on ? TableHeader::None : s.header;
      writer.emplace(RowGroupWriter::Options{ncols, s.rg, s.backend, s.bloom, header, s.quote_aware});
    }
    if (structured && row.fields.size() == ncols) {
      writer->add_row(row.fields, nullptr, s.quote_aware ? &row.quoted : nullptr);
    } else {
      tail.add(count.records, rec.raw);
      if (tail_rows.add(*writer, rec, ncols, first)) {
        if (first) first_holds_more = true;
        else ++rows_in_tail;
      }
    }
    count.add(rec);
  }
  RowGroupWriter::Result table = writer ? writer->finish() : RowGroupWriter::Result{};
  if (first_in_tail && (first_holds_more || !table.header)) ++rows_in_tail;
  QueryMeta meta;
  meta.kind = KIND_QCOLUMNAR;
  meta.ncols = ncols;
  meta.rg = s.rg;
  meta.delim = std::string(1, s.delim);
  meta.quote_aware = s.quote_aware;
  meta.byte_order_mark = src.byte_order_mark();
  meta.first_record_in_tail = first_in_tail;
  // A first record of data over columns of text is said to name nothing:
  // tables written before it could be said take their names from it.
  if (carried_on && s.continues->names && count.records > 0) {
    meta.names = s.continues->names;
  } else {
    meta.unnamed = count.records > 0 && ncols > 0 && !table.header && all_text(table.coltypes);
  }
  // Tables whose tail holds nothing but records of another width, one to a
  // stored record, keep the meta every reader reads (it counts them so).
  const std::uint64_t other_width = tail_rows.other_width();
  if (rows_in_tail > 0 || first_in_tail || meta.unnamed || other_width != tail.count())
    meta.tail_rows = rows_in_tail;
  std::vector<std::pair<std::string, std::string>> small;
  if (s.bloom) small.emplace_back(qcolumnar::BLOOM_STREAM, std::move(table.bloom));
  EncodeResult res = finish_table(std::move(meta), std::move(table), tail, src, count, std::move(small));
  if (rows_in_tail > 0) res.stats["tail_rows"] = rows_in_tail;
  if (other_width > 0) res.stats["other_width_records"] = other_width;
  return res;
}

}  // namespace

QueryableColumnar::QueryableColumnar(std::string delimiter, std::optional<std::int64_t> row_group, bool bloom,
                                     std::optional<bool> quote_aware, TableHeader header,
                                     std::optional<TableContinuation> continues)
    : QueryableCodecBase(row_group),
      delimiter_(std::move(delimiter)),
      bloom_(bloom),
      quote_aware_(quote_aware),
      header_(header),
      continues_(std::move(continues)) {
  if (delimiter_.size() != 1)
    throw InvalidValue("delimiter must be a single character, not '" + delimiter_ + "'");
  if (continues_ && (continues_->width == 0 || continues_->width > MAX_COLUMNS ||
                     (continues_->names && continues_->names->size() != continues_->width)))
    throw InvalidValue("a table carried on needs its width, and a name for each of its columns if any");
  if (quote_aware_.value_or(false) && delimiter_ == "\"")
    throw InvalidValue("the double quote cannot be the delimiter of a quoted table");
}

EncodeResult QueryableColumnar::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  std::string data = read_file(input_path);
  const bool quotes = quote_aware_ ? *quote_aware_ : read_quotes_of(without_byte_order_mark(data), delimiter_[0]);
  auto open = [&] {
    RecordSource src = RecordSource::of_buffer(data, quotes, delimiter_[0]);
    src.skip_byte_order_mark();
    return src;
  };
  RecordSource src = open();
  TableSettings s{delimiter_[0], row_group(), backend(), bloom_, quotes, records_kept(max_lines, open()), header_,
                  continues_};
  EncodeResult res = encode_table(src, s);
  if (quotes && !quote_aware_) res.stats["quoted"] = "detected";
  data.resize(static_cast<std::size_t>(src.consumed()));
  res.original = std::move(data);
  return res;
}

EncodeResult QueryableColumnar::encode_streaming(const std::string& input_path, std::optional<std::int64_t> row_group) {
  const bool quotes = quote_aware_ ? *quote_aware_ : read_quotes_of_file(input_path, delimiter_[0]);
  RecordSource src = RecordSource::of_file(input_path, quotes, delimiter_[0]);
  src.skip_byte_order_mark();
  TableSettings s{delimiter_[0], this->row_group(row_group), BlockBackend::Auto, false, quotes, std::nullopt,
                  header_,       continues_};
  EncodeResult res = encode_table(src, s);
  if (quotes && !quote_aware_) res.stats["quoted"] = "detected";
  return res;
}

std::string QueryableColumnar::decode(const StreamMap& streams) {
  std::string delim;
  std::string requoted;
  return decode_table(streams, KIND_QCOLUMNAR, [&](std::string& out, const RowCells& row) {
    if (delim.empty()) delim = parse_meta(require_stream(streams, "meta")).delim.value_or(",");
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      if (c) out += delim;
      if (!row.quoted.empty() && row.quoted[c]) {
        out += '"';
        for (char ch : row.cells[c]) {
          if (ch == '"') out += '"';
          out += ch;
        }
        out += '"';
      } else {
        out.append(row.cells[c]);
      }
    }
  });
}

QueryMeta QueryableColumnar::_parse_meta(std::string_view meta) const {
  QueryMeta m = parse_meta(meta);
  if (m.kind != KIND_QCOLUMNAR) throw QELError("not a qcolumnar meta stream");
  return m;
}

std::vector<IndexEntry> QueryableColumnar::_parse_index(std::string_view index, const QueryMeta& meta) const {
  return parse_index(index, meta);
}

QueryResult QueryableColumnar::query(const StreamMap& streams, const Where& where, const Select& select,
                                     const ReadBlock& read_block, const RowSink& sink) const {
  NameSource names = [&streams](const NameReads& reads) {
    return delimited_column_names(parse_meta(require_stream(streams, "meta")), reads)
        .value_or(std::vector<std::string>{});
  };
  return run_query(streams, KIND_QCOLUMNAR, where, select, read_block, CellForm::Raw, names, sink);
}

}  // namespace qel
