// The osm codec (see columnar_osm.h).
#include "codecs/osm/columnar_osm.h"

#include <limits>
#include <unordered_map>

#include "common/ascii_text.h"
#include "common/file_io.h"
#include "core/stream_blob.h"
#include "core/templated_lines.h"
#include "core/text_lines.h"
#include "core/typed_columns.h"
#include "codecs/osm/osm_layout.h"
#include "codecs/osm/osm_value_cells.h"

namespace qel {
namespace {

constexpr char VALUE = '\x01';
using osm::FORMAT_VERSION;
const std::string STREAM = osm::STREAM;
constexpr std::size_t NO_SLOT = std::numeric_limits<std::size_t>::max();
// Keyed columns (a tag key's values, a member type's refs) are worth their
// few bytes of column header each, up to this many; past it a value shares
// its element's plain column, so a file of ever new keys stays linear.
constexpr std::size_t MAX_KEYED_COLUMNS = 4096;
constexpr std::size_t MAX_KEY_BYTES = 64;

bool is_quote(char c) { return c == '"' || c == '\''; }

bool is_name_char(char c) {
  return is_ascii_alnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
}

// Attributes whose column is picked by an earlier attribute's value of the
// same line: a tag's value by its key, a member's ref and role by its type.
struct KeyedAttribute {
  std::string_view key, by;
};
constexpr KeyedAttribute KEYED[] = {{"tag v", "tag k"}, {"member ref", "member type"}, {"member role", "member type"}};

// Values stored in a form of their own (codecs/osm/osm_value_cells.h),
// and the node ids that way refs point back to.
enum class ValueKind { plain, node_id, node_ref, timestamp };

ValueKind kind_of(std::string_view key) {
  if (key == "node id") return ValueKind::node_id;
  if (key == "nd ref") return ValueKind::node_ref;
  if (key.size() >= 10 && key.substr(key.size() - 10) == " timestamp") return ValueKind::timestamp;
  return ValueKind::plain;
}

// One value place of a template: its plain column key, the earlier place
// whose value picks a keyed column (NO_SLOT when none does), and how its
// values are stored.
struct Slot {
  std::string key;
  std::size_t by = NO_SLOT;
  ValueKind kind = ValueKind::plain;
};

// The value places of a template, in one pass: a place's column key is the
// element name after the last '<' before it, a blank, and the attribute
// name before its '='.
std::vector<Slot> plan_slots(std::string_view tmpl) {
  std::vector<Slot> slots;
  std::unordered_map<std::string, std::size_t> last_of_key;
  std::string_view element;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '<') {
      std::size_t end = i + 1;
      while (end < tmpl.size() && is_name_char(tmpl[end])) ++end;
      element = tmpl.substr(i + 1, end - i - 1);
      continue;
    }
    if (tmpl[i] != VALUE) continue;
    if (i < 2 || tmpl[i - 2] != '=' || !is_quote(tmpl[i - 1]))
      throw QELError("corrupt 'templates' stream: misplaced value");
    std::size_t eq = i - 2, name_start = eq;
    while (name_start > 0 && is_name_char(tmpl[name_start - 1])) --name_start;
    Slot slot;
    slot.key.assign(element);
    slot.key += ' ';
    slot.key += tmpl.substr(name_start, eq - name_start);
    slot.kind = kind_of(slot.key);
    for (const KeyedAttribute& keyed : KEYED) {
      if (slot.key != keyed.key) continue;
      auto found = last_of_key.find(std::string(keyed.by));
      if (found != last_of_key.end()) slot.by = found->second;
    }
    last_of_key[slot.key] = slots.size();
    slots.push_back(std::move(slot));
  }
  return slots;
}

// Column numbers by first appearance of their key; encoder and decoder ask
// in the same order, so both hand out the same numbers.
class ColumnNumbers {
 public:
  std::size_t of(const Slot& slot, std::string_view by_value) {
    if (slot.by != NO_SLOT && by_value.size() <= MAX_KEY_BYTES) {
      keyed_key_.assign(slot.key);
      keyed_key_ += '\0';
      keyed_key_ += by_value;
      auto found = numbers_.find(keyed_key_);
      if (found != numbers_.end()) return found->second;
      if (keyed_ < MAX_KEYED_COLUMNS) {
        ++keyed_;
        return numbers_.emplace(keyed_key_, numbers_.size()).first->second;
      }
    }
    return numbers_.try_emplace(slot.key, numbers_.size()).first->second;
  }
  std::size_t size() const { return numbers_.size(); }

 private:
  std::unordered_map<std::string, std::size_t> numbers_;
  std::size_t keyed_ = 0;
  std::string keyed_key_;
};

}  // namespace

EncodeResult ColumnarOSM::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  TextLines text = split_text_lines(read_file(input_path), max_lines);
  LinesResult encoded = encode_text_lines(text.lines, text.trailing_nl);
  return {std::move(encoded.streams), std::move(encoded.stats), join_text_lines(text.lines, text.trailing_nl)};
}

LinesResult ColumnarOSM::encode_text_lines(const std::vector<std::string>& lines, bool trailing_nl) const {
  TemplatedLinesWriter frame;
  ColumnNumbers numbers;
  TypedColumnsWriter columns;
  std::unordered_map<std::string, std::vector<Slot>> plans;
  std::uint64_t nvalues = 0;
  NodePositions nodes;
  std::string tmpl, cell;
  std::vector<std::string_view> values;

  for (const std::string& line : lines) {
    if (line.find(VALUE) != std::string::npos) {
      frame.add_verbatim_line(line);
      continue;
    }
    tmpl.clear();
    values.clear();
    std::size_t copied = 0, search = 0;
    while (true) {
      std::size_t eq = line.find('=', search);
      if (eq == std::string::npos || eq + 1 >= line.size()) break;
      char quote = line[eq + 1];
      if (!is_quote(quote)) {
        search = eq + 1;
        continue;
      }
      std::size_t close = line.find(quote, eq + 2);
      if (close == std::string::npos) break;
      tmpl.append(line, copied, eq + 2 - copied);
      tmpl += VALUE;
      values.emplace_back(line.data() + eq + 2, close - eq - 2);
      copied = close;  // the closing quote stays in the template
      search = close + 1;
    }
    tmpl.append(line, copied, std::string::npos);
    frame.add_template_line(tmpl);
    if (values.empty()) continue;  // a line without values needs no plan (and no copy of it kept)
    auto plan = plans.find(tmpl);
    if (plan == plans.end()) plan = plans.emplace(tmpl, plan_slots(tmpl)).first;
    const std::vector<Slot>& slots = plan->second;
    for (std::size_t k = 0; k < values.size(); ++k) {
      std::string_view by = slots[k].by == NO_SLOT ? std::string_view() : values[slots[k].by];
      std::size_t column = numbers.of(slots[k], by);
      switch (slots[k].kind) {
        case ValueKind::node_ref:
          nodes.encode_ref(values[k], cell);
          columns.add(column, cell);
          break;
        case ValueKind::timestamp:
          encode_timestamp(values[k], cell);
          columns.add(column, cell);
          break;
        case ValueKind::node_id:
          nodes.add(values[k]);
          columns.add(column, values[k]);
          break;
        case ValueKind::plain:
          columns.add(column, values[k]);
          break;
      }
    }
    nvalues += values.size();
  }

  StreamMap parts;
  frame.put_leading_streams(parts, FORMAT_VERSION, lines.size(), trailing_nl);
  if (!columns.empty()) columns.finish(parts);
  frame.put_verbatim_stream(parts);
  LinesResult out;
  out.streams.set(STREAM, join_stream_blob(parts));
  out.stats["lines"] = lines.size();
  out.stats["verbatim"] = frame.verbatim_lines();
  out.stats["templates"] = frame.templates();
  out.stats["values"] = nvalues;
  out.stats["columns"] = numbers.size();
  return out;
}

std::string ColumnarOSM::decode(const StreamMap& streams) { return decode_within(streams, DECODE_OUTPUT_MAX); }

std::string ColumnarOSM::decode_within(const StreamMap& streams, std::uint64_t output_limit) const {
  const StreamMap parts = split_stream_blob(streams.get_or_empty(STREAM), STREAM);
  TemplatedLinesReader frame(parts, FORMAT_VERSION, output_limit);
  TypedColumnsReader columns(parts);
  ColumnNumbers numbers;
  std::unordered_map<std::uint64_t, std::vector<Slot>> plans;
  // Where this line's values sit in the output, for the keyed columns.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  NodePositions nodes;
  std::string scratch;  // a timestamp written back from its seconds

  std::string out = frame.decode([&](std::string& out, std::uint64_t tid, std::string_view tmpl) {
    auto plan = plans.find(tid);
    if (plan == plans.end()) plan = plans.emplace(tid, plan_slots(tmpl)).first;
    const std::vector<Slot>& slots = plan->second;
    spans.clear();
    std::size_t from = 0;
    for (const Slot& slot : slots) {
      std::size_t at = tmpl.find(VALUE, from);
      out.append(tmpl, from, at - from);
      std::string_view by;
      if (slot.by != NO_SLOT) by = std::string_view(out).substr(spans[slot.by].first, spans[slot.by].second);
      std::string_view value = columns.next(numbers.of(slot, by));
      if (slot.kind == ValueKind::node_ref) value = nodes.decode_ref(value);
      if (slot.kind == ValueKind::timestamp) value = decode_timestamp(value, scratch);
      if (slot.kind == ValueKind::node_id) nodes.add(value);
      spans.emplace_back(out.size(), value.size());
      out += value;
      from = at + 1;
    }
    out.append(tmpl, from, std::string_view::npos);
  });
  columns.expect_consumed();
  return out;
}

}  // namespace qel
