// The osm codec (see columnar_osm.h).
#include "modules/osm_codec_v2/columnar_osm.h"

#include <unordered_map>

#include "common/file_io.h"
#include "core/column_cells.h"
#include "core/templated_lines.h"
#include "core/text_lines.h"

namespace qel {
namespace {

// These marker bytes take the place of each cut-out value in a template, 0x01 for a text value and
// 0x02 for an integer. A line that already holds either byte is stored verbatim, so the decoder
// never mistakes a literal byte for a value slot.
constexpr char TEXT_VALUE = '\x01';
constexpr char INT_VALUE = '\x02';
constexpr std::uint8_t FORMAT_VERSION = 1;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.';
}

// The column key of a value about to follow `tmpl` (which ends in name=")
// : the element name after the last '<', a blank, the attribute name.
std::string column_key(std::string_view tmpl) {
  // The caller guarantees that `tmpl` ends in name=", so eq is the index of the '='. For example,
  // with `  <node id="` the scan back gives "id", the last '<' gives "node", and the key is "node
  // id". With no '<' the key is " id". Marker bytes of earlier values are not name characters, so
  // they stop the backward scan.
  std::size_t eq = tmpl.size() - 2;
  std::size_t name_start = eq;
  while (name_start > 0 && is_name_char(tmpl[name_start - 1])) --name_start;
  std::string key;
  std::size_t lt = tmpl.rfind('<', name_start);
  if (lt != std::string_view::npos) {
    std::size_t e = lt + 1;
    while (e < name_start && is_name_char(tmpl[e])) ++e;
    key.assign(tmpl.substr(lt + 1, e - lt - 1));
  }
  key += ' ';
  key += tmpl.substr(name_start, eq - name_start);
  return key;
}

// Column numbers by first appearance of their key.
class ColumnNumbers {
 public:
  std::size_t of(const std::string& key) {
    // A new key gets the next number and a known key keeps its own. Encoder and decoder agree on
    // the numbers because both meet keys in line order, and a line that repeats a template adds no
    // new key.
    return numbers_.try_emplace(key, numbers_.size()).first->second;
  }

 private:
  std::unordered_map<std::string, std::size_t> numbers_;
};

}  // namespace

EncodeResult ColumnarOSM::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  // The third member is the text the streams decode to: the lines kept under max_lines, joined
  // again.
  TextLines text = split_text_lines(read_file(input_path), max_lines);
  LinesResult encoded = encode_text_lines(text.lines, text.trailing_nl);
  return {std::move(encoded.streams), std::move(encoded.stats), join_text_lines(text.lines, text.trailing_nl)};
}

LinesResult ColumnarOSM::encode_text_lines(const std::vector<std::string>& lines, bool trailing_nl) const {
  TemplatedLinesWriter frame;
  ColumnNumbers columns;
  TextColumnsWriter text;
  IntColumnsWriter ints;
  std::uint64_t values = 0;

  for (const std::string& line : lines) {
    if (line.find(TEXT_VALUE) != std::string::npos || line.find(INT_VALUE) != std::string::npos) {
      frame.add_verbatim_line(line);
      continue;
    }
    std::string tmpl;
    std::size_t at = 0;
    while (true) {
      // A value runs from =" to the next quote, with no escapes recognised. If the closing quote
      // is missing, the scan stops and the rest of the line stays literal template text.
      std::size_t eq = line.find("=\"", at);
      if (eq == std::string::npos) break;
      std::size_t close = line.find('"', eq + 2);
      if (close == std::string::npos) break;
      tmpl.append(line, at, eq + 2 - at);
      std::string_view value(line.data() + eq + 2, close - eq - 2);
      std::size_t column = columns.of(column_key(tmpl));
      std::int64_t number;
      // The decoder writes integer values back with std::to_string. Anything parse_canonical_int
      // refuses goes to the text column of the same key.
      if (parse_canonical_int(value, number)) {
        tmpl += INT_VALUE;
        ints.add(column, number);
      } else {
        tmpl += TEXT_VALUE;
        text.add(column, value);
      }
      ++values;
      // The scan starts again at the quote, which cannot begin another =".
      at = close;  // the closing quote stays in the template
    }
    tmpl.append(line, at, std::string::npos);
    frame.add_template_line(tmpl);
  }

  LinesResult out;
  // The frame's leading streams come first and verbatim lines last. Empty value streams are left
  // out, and the decoder reads them back with get_or_empty.
  frame.put_leading_streams(out.streams, FORMAT_VERSION, lines.size(), trailing_nl);
  if (!text.empty()) out.streams.set("text", text.finish());
  if (!ints.empty()) out.streams.set("ints", ints.finish());
  frame.put_verbatim_stream(out.streams);
  out.stats["lines"] = lines.size();
  out.stats["verbatim"] = frame.verbatim_lines();
  out.stats["templates"] = frame.templates();
  out.stats["values"] = values;
  return out;
}

std::string ColumnarOSM::decode(const StreamMap& streams) { return decode_within(streams, DECODE_OUTPUT_MAX); }

std::string ColumnarOSM::decode_within(const StreamMap& streams, std::uint64_t output_limit) const {
  TemplatedLinesReader frame(streams, FORMAT_VERSION, output_limit);
  TextColumnsReader text(streams.get_or_empty("text"), "text");
  IntColumnsReader ints(streams.get_or_empty("ints"), "ints");
  ColumnNumbers columns;
  // Column numbers of each template's values, worked out once per template.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> template_columns;

  std::string out = frame.decode([&](std::string& out, std::uint64_t tid, std::string_view tmpl) {
    auto found = template_columns.find(tid);
    if (found == template_columns.end()) {
      std::vector<std::size_t> numbers;
      for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] != TEXT_VALUE && tmpl[i] != INT_VALUE) continue;
        // This rejects a marker that column_key could not handle, because column_key needs its
        // prefix to end in =". The i < 2 test keeps substr in range.
        if (i < 2 || tmpl.substr(i - 2, 2) != "=\"") throw QELError("corrupt 'templates' stream: misplaced value");
        // The prefix up to the marker is the tmpl the encoder held when it cut this value, so it
        // yields the same key.
        numbers.push_back(columns.of(column_key(tmpl.substr(0, i))));
      }
      found = template_columns.emplace(tid, std::move(numbers)).first;
    }
    std::size_t k = 0;
    for (char c : tmpl) {
      if (c == TEXT_VALUE) {
        out += text.next(found->second[k++]);
      } else if (c == INT_VALUE) {
        out += std::to_string(ints.next(found->second[k++]));
      } else {
        out += c;
      }
    }
  });
  // Values left over in either column mean the streams do not fit their templates.
  text.expect_consumed();
  ints.expect_consumed();
  return out;
}

}  // namespace qel
