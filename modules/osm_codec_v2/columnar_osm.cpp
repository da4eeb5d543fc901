// The osm codec (see columnar_osm.h).
#include "modules/osm_codec_v2/columnar_osm.h"

#include <unordered_map>

#include "common/file_io.h"
#include "core/byte_reader.h"
#include "core/column_cells.h"
#include "core/string_dictionary.h"
#include "core/text_lines.h"
#include "core/varint.h"

namespace qel {
namespace {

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
    return numbers_.try_emplace(key, numbers_.size()).first->second;
  }

 private:
  std::unordered_map<std::string, std::size_t> numbers_;
};

}  // namespace

EncodeResult ColumnarOSM::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  TextLines text = split_text_lines(read_file(input_path), max_lines);
  LinesResult encoded = encode_text_lines(text.lines, text.trailing_nl);
  return {std::move(encoded.streams), std::move(encoded.stats), join_text_lines(text.lines, text.trailing_nl)};
}

LinesResult ColumnarOSM::encode_text_lines(const std::vector<std::string>& lines, bool trailing_nl) const {
  StringDictionaryWriter templates;
  ColumnNumbers columns;
  TextColumnsWriter text;
  IntColumnsWriter ints;
  std::string tids, verbatim;
  std::uint64_t verbatim_count = 0, values = 0;

  for (const std::string& line : lines) {
    if (line.find(TEXT_VALUE) != std::string::npos || line.find(INT_VALUE) != std::string::npos) {
      append_varint(tids, 0);
      append_varint(verbatim, line.size());
      verbatim += line;
      ++verbatim_count;
      continue;
    }
    std::string tmpl;
    std::size_t at = 0;
    while (true) {
      std::size_t eq = line.find("=\"", at);
      if (eq == std::string::npos) break;
      std::size_t close = line.find('"', eq + 2);
      if (close == std::string::npos) break;
      tmpl.append(line, at, eq + 2 - at);
      std::string_view value(line.data() + eq + 2, close - eq - 2);
      std::size_t column = columns.of(column_key(tmpl));
      std::int64_t number;
      if (parse_canonical_int(value, number)) {
        tmpl += INT_VALUE;
        ints.add(column, number);
      } else {
        tmpl += TEXT_VALUE;
        text.add(column, value);
      }
      ++values;
      at = close;  // the closing quote stays in the template
    }
    tmpl.append(line, at, std::string::npos);
    append_varint(tids, templates.id_of(tmpl));
  }

  LinesResult out;
  std::string meta;
  meta += static_cast<char>(FORMAT_VERSION);
  append_varint(meta, lines.size());
  meta += static_cast<char>(trailing_nl ? 1 : 0);
  out.streams.set("meta", std::move(meta));
  if (templates.size()) out.streams.set("templates", templates.stream());
  if (!tids.empty()) out.streams.set("tids", std::move(tids));
  if (!text.empty()) out.streams.set("text", text.finish());
  if (!ints.empty()) out.streams.set("ints", ints.finish());
  if (!verbatim.empty()) out.streams.set("verbatim", std::move(verbatim));
  out.stats["lines"] = lines.size();
  out.stats["verbatim"] = verbatim_count;
  out.stats["templates"] = templates.size();
  out.stats["values"] = values;
  return out;
}

std::string ColumnarOSM::decode(const StreamMap& streams) {
  ByteReader meta(streams.get_or_empty("meta"), "meta");
  if (meta.byte() != FORMAT_VERSION) meta.fail("unknown format version");
  std::uint64_t nlines = meta.varint();
  std::uint8_t trailing = meta.byte();
  if (trailing > 1) meta.fail("bad trailing-newline flag");
  meta.expect_end();

  ByteReader tids(streams.get_or_empty("tids"), "tids");
  if (nlines > tids.remaining()) tids.fail("fewer template ids than lines");
  StringDictionaryReader templates(streams.get_or_empty("templates"), "templates");
  TextColumnsReader text(streams.get_or_empty("text"), "text");
  IntColumnsReader ints(streams.get_or_empty("ints"), "ints");
  ByteReader verbatim(streams.get_or_empty("verbatim"), "verbatim");
  ColumnNumbers columns;
  // Column numbers of each template's values, worked out once per template.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> template_columns;

  std::string out;
  for (std::uint64_t n = 0; n < nlines; ++n) {
    if (n) out += '\n';
    std::uint64_t tid = tids.varint();
    if (tid == 0) {
      out += verbatim.length_prefixed();
      continue;
    }
    std::string_view tmpl = templates.at(tid);
    auto found = template_columns.find(tid);
    if (found == template_columns.end()) {
      std::vector<std::size_t> numbers;
      for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] != TEXT_VALUE && tmpl[i] != INT_VALUE) continue;
        if (i < 2 || tmpl.substr(i - 2, 2) != "=\"") throw QELError("corrupt 'templates' stream: misplaced value");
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
  }
  if (trailing) out += '\n';
  tids.expect_end();
  verbatim.expect_end();
  text.expect_consumed();
  ints.expect_consumed();
  return out;
}

}  // namespace qel
