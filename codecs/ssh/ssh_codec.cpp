// The ssh codec: log template engine plus templates from a CSV file.
#include "codecs/ssh/ssh_codec.h"

#include "common/file_io.h"
#include "core/text_lines.h"

namespace qel {
namespace {

// One CSV record's fields (double quotes group, "" is a quote inside them).
std::vector<std::string> csv_fields(std::string_view row) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    char c = row[i];
    if (quoted) {
      if (c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// "<*>" cuts a template into literal parts; a leading wildcard is dropped so
// that the first part anchors the match (what precedes it stays in the line's
// own template).
WildcardPattern to_pattern(std::string_view text) {
  static constexpr std::string_view wildcard = "<*>";
  while (text.substr(0, wildcard.size()) == wildcard) text.remove_prefix(wildcard.size());
  WildcardPattern p;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(wildcard, start);
    p.parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + wildcard.size();
  }
  return p;
}

}  // namespace

std::vector<WildcardPattern> parse_template_csv(std::string_view csv_text) {
  std::vector<WildcardPattern> out;
  TextLines rows = split_text_lines(csv_text);
  std::size_t column = 0;
  std::size_t first = 0;
  if (!rows.lines.empty()) {
    std::string head = rows.lines[0];
    if (!head.empty() && head.back() == '\r') head.pop_back();
    auto names = csv_fields(head);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == "EventTemplate") {
        column = i;
        first = 1;
      }
    }
  }
  for (std::size_t r = first; r < rows.lines.size(); ++r) {
    std::string row = rows.lines[r];
    if (!row.empty() && row.back() == '\r') row.pop_back();
    auto fields = csv_fields(row);
    if (column >= fields.size()) continue;
    WildcardPattern p = to_pattern(fields[column]);
    if (!p.parts[0].empty()) out.push_back(std::move(p));  // an empty anchor would match anywhere
  }
  return out;
}

SSHCodec::SSHCodec(std::optional<std::string> template_csv) {
  if (template_csv) patterns_ = parse_template_csv(read_file(*template_csv));
}

EncodeResult SSHCodec::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  TextLines text = split_text_lines(read_file(input_path), max_lines);
  LinesResult encoded = encode_lines(text.lines, text.trailing_nl);
  return {std::move(encoded.streams), std::move(encoded.stats), join_text_lines(text.lines, text.trailing_nl)};
}

LinesResult SSHCodec::encode_lines(const std::vector<std::string>& lines, bool trailing_nl) {
  return encode_template_lines(lines, trailing_nl, patterns_);
}

std::string SSHCodec::decode(const StreamMap& streams) { return decode_template_lines(streams); }

}  // namespace qel
