// The qjson2 codec: key union, templates, and rows rebuilt from them.
#include "modules/qjson2_codec/multi_template_json.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "common/errors.h"
#include "common/file_io.h"
#include "core/varint.h"
#include "modules/qblock/block_codec.h"
#include "modules/qblock/cell_values.h"
#include "modules/qblock/json_tokens.h"
#include "modules/qblock/queryable_format.h"
#include "modules/qblock/record_source.h"
#include "modules/qblock/row_group_writer.h"
#include "modules/qblock/table_decoder.h"
#include "modules/qblock/table_encoder.h"
#include "modules/qblock/tail_region.h"
#include "modules/qjson_codec/json_fields.h"

namespace qel {

namespace {

// Counts keys across the whole file, not per row: a row whose new keys would push the total past
// this is refused a template.
constexpr std::size_t MAX_KEYS = 4096;
constexpr std::size_t MAX_TEMPLATES = 65536;

using Members = std::vector<std::pair<std::string_view, std::string_view>>;
using Template = std::vector<std::uint32_t>;  // column numbers (1-based: column 0 is the template number)

// Maps each key to a 1-based column number in order of first appearance, and each template (the
// row's column numbers in its key order) to an index. Encoding calls it first with learn set, then
// with learn clear, so the second pass finds exactly the templates the first pass kept.
class Dictionary {
 public:
  // The row's template, adding keys and the template when `learn` and the
  // limits allow; nullopt when the row cannot be a structured row.
  std::optional<std::size_t> template_of(const Members& members, bool learn) {
    Template t;
    std::size_t fresh = 0;
    // New keys are counted before any is added, so a row refused for having too many of them adds
    // none.
    for (const auto& m : members) {
      auto it = key_ids_.find(std::string(m.first));
      if (it == key_ids_.end()) ++fresh;
    }
    if (fresh && (!learn || keys_.size() + fresh > MAX_KEYS)) return std::nullopt;
    for (const auto& m : members) {
      // An existing key keeps its id; a new one gets keys_.size() + 1, which keeps column 0 free
      // for the template number.
      auto [it, added] = key_ids_.emplace(std::string(m.first), static_cast<std::uint32_t>(keys_.size() + 1));
      if (added) keys_.emplace_back(m.first);
      t.push_back(it->second);
    }
    // A sorted copy is used so that t keeps the row's key order; for example t = [3,1,3] sorts to
    // [1,3,3], and the adjacent pair reveals the repeated key.
    std::vector<std::uint32_t> sorted = t;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;  // repeated key
    // Templates are matched by their ordered column list, so {"a","b"} and {"b","a"} are different
    // templates; this is what lets decode restore each row's own key order.
    auto found = template_ids_.find(t);
    if (found != template_ids_.end()) return found->second;
    if (!learn || templates_.size() >= MAX_TEMPLATES) return std::nullopt;
    template_ids_.emplace(t, templates_.size());
    templates_.push_back(std::move(t));
    return templates_.size() - 1;
  }
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<Template>& templates() const { return templates_; }

 private:
  std::unordered_map<std::string, std::uint32_t> key_ids_;
  std::vector<std::string> keys_;
  std::map<Template, std::size_t> template_ids_;
  std::vector<Template> templates_;
};

// The layout is a varint template count, then for each template a varint length followed by its
// column numbers as varints.
std::string encode_templates(const std::vector<Template>& templates) {
  std::string out;
  append_varint(out, templates.size());
  for (const auto& t : templates) {
    append_varint(out, t.size());
    for (auto c : t) append_varint(out, c);
  }
  return out;
}

// Reads back the encode_templates layout. ncols is meta's column count, and every column number
// must fall in 1..ncols-1.
std::vector<Template> parse_templates(std::string_view s, std::uint64_t ncols) {
  auto [n, pos] = read_varint_checked(s, 0);
  // Each template takes at least one byte, so a count larger than the stream is rejected before
  // reserve can allocate for it.
  if (n > s.size()) throw QELError("corrupt templates stream (count)");
  std::vector<Template> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t k = 0; k < n; ++k) {
    auto [len, p] = read_varint_checked(s, pos);
    if (len > s.size() - p) throw QELError("corrupt templates stream (length)");
    Template t;
    t.reserve(static_cast<std::size_t>(len));
    for (std::uint64_t i = 0; i < len; ++i) {
      auto [c, q] = read_varint_checked(s, p);
      if (c == 0 || c >= ncols) throw QELError("corrupt templates stream (column)");
      t.push_back(static_cast<std::uint32_t>(c));
      p = q;
    }
    out.push_back(std::move(t));
    pos = p;
  }
  // Rejecting leftover bytes means the stream must be consumed exactly.
  if (pos != s.size()) throw QELError("corrupt templates stream (trailing bytes)");
  return out;
}

}  // namespace

MultiTemplateJSON::MultiTemplateJSON(std::optional<std::int64_t> row_group) : QueryableCodecBase(row_group) {}

EncodeResult MultiTemplateJSON::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  // A missing max_lines means no limit; the limit becomes UINT64_MAX.
  if (max_lines && *max_lines < 0) throw InvalidValue("max_lines must not be negative");
  std::string data = read_file(input_path);
  std::uint64_t limit = max_lines ? static_cast<std::uint64_t>(*max_lines) : UINT64_MAX;
  BlockBackend backend = this->backend();
  std::uint64_t rg = row_group();

  // Pass 1 learns the keys and templates; pass 2 writes the rows.
  Dictionary dict;
  Members members;
  RecordSource::Record rec;
  {
    RecordSource src = RecordSource::of_buffer(data, false);
    // Pass 1 stops after the same record limit as pass 2, so the templates are learned only from
    // records that will be encoded.
    for (std::uint64_t n = 0; n < limit && src.next(rec); ++n)
      if (rec.row_candidate && parse_flat_object(rec.content, members) && !members.empty())
        dict.template_of(members, true);
  }
  // Zero columns when no flat object was seen; otherwise one per key plus the template-number
  // column, so keys a, b and c give 4.
  std::size_t ncols = dict.keys().empty() ? 0 : dict.keys().size() + 1;
  RowGroupWriter writer(RowGroupWriter::Options{ncols, rg, backend, false, false, false});
  TailWriter tail(backend);
  RecordSource src = RecordSource::of_buffer(data, false);
  RecordCount count;
  // These buffers are sized once and reused for every row, with one scratch string per column for
  // json_query_cell.
  std::vector<std::string_view> stored(ncols);
  std::vector<std::optional<std::string_view>> query(ncols);
  std::vector<std::string> scratch(ncols);
  std::string template_text;
  while (count.records < limit && src.next(rec)) {
    std::optional<std::size_t> t;
    // With no columns, no row can be structured and every record goes to the tail.
    if (ncols && rec.row_candidate && parse_flat_object(rec.content, members) && !members.empty())
      t = dict.template_of(members, false);
    if (t) {
      // stored[0] views template_text, so the text must stay alive until add_row returns; it is
      // overwritten only on the next row.
      template_text = std::to_string(*t);
      std::fill(stored.begin(), stored.end(), std::string_view());
      std::fill(query.begin(), query.end(), std::nullopt);
      stored[0] = template_text;
      query[0] = stored[0];
      const Template& cols = dict.templates()[*t];
      // members[k] lines up with cols[k] because the template was built in member order. For
      // template [3,1] on {"c":..,"a":..}, column 3 gets c's value, column 1 gets a's, and column
      // 2 stays empty with no query value.
      for (std::size_t k = 0; k < cols.size(); ++k) {
        stored[cols[k]] = members[k].second;
        query[cols[k]] = json_query_cell(members[k].second, scratch[cols[k]]);
      }
      writer.add_row(stored, &query);
    } else {
      // The record number tells the tail where the unstructured line sat among all the records.
      tail.add(count.records, rec.raw);
    }
    count.add(rec);
  }
  QueryMeta meta;
  meta.kind = KIND_QJSON2;
  meta.ncols = ncols;
  meta.rg = rg;
  EncodeResult res = finish_table(std::move(meta), writer.finish(), tail, src, count,
                                  {{"fields", encode_fields(dict.keys())}, {"templates", encode_templates(dict.templates())}});
  res.stats["keys"] = dict.keys().size();
  res.stats["templates"] = dict.templates().size();
  // Cutting the buffer to the bytes the source consumed makes original cover only the records that
  // were encoded when max_lines stopped early.
  data.resize(static_cast<std::size_t>(src.consumed()));
  res.original = std::move(data);
  return res;
}

std::string MultiTemplateJSON::decode(const StreamMap& streams) {
  QueryMeta meta = parse_meta(require_stream(streams, "meta"));
  std::vector<std::string> keys = parse_fields(require_stream(streams, "fields"));
  // The same column formula as in encode, checked before parse_templates trusts meta.ncols as the
  // column bound.
  if ((keys.empty() ? 0 : keys.size() + 1) != meta.ncols) throw QELError("fields stream disagrees with meta");
  std::vector<Template> templates = parse_templates(require_stream(streams, "templates"), meta.ncols);
  return decode_table(streams, KIND_QJSON2, [&](std::string& out, const RowCells& row) {
    // Cell 0 holds the template number, which must be a non-negative index into templates.
    auto t = parse_int64_cell(row.cells[0]);
    if (!t || *t < 0 || static_cast<std::uint64_t>(*t) >= templates.size())
      throw QELError("corrupt qjson2 row (template number)");
    out += '{';
    bool first = true;
    for (std::uint32_t c : templates[static_cast<std::size_t>(*t)]) {
      // A JSON token is never empty, so an empty cell in one of the template's columns means the
      // value is missing.
      if (row.cells[c].empty()) throw QELError("corrupt qjson2 row (missing value)");
      if (!first) out += ',';
      first = false;
      // Column c holds key c-1, because column 0 is the template number.
      out += keys[c - 1];
      out += ':';
      out.append(row.cells[c]);
    }
    out += '}';
  });
}

}  // namespace qel

// With null settings the codec keeps its default row group and backend.
extern "C" qel::Codec* qel_module_make_codec(const qel::CodecSettings* settings) {
  auto* codec = new qel::MultiTemplateJSON(settings ? settings->row_group : std::nullopt);
  if (settings) {
    try {
      // If the backend name is refused, the new codec is deleted before the exception is rethrown,
      // so the caller never receives it.
      codec->set_block_backend(settings->block_backend);
    } catch (...) {
      delete codec;
      throw;
    }
  }
  return codec;
}
