// Template engine of the log-like line codecs (see template_lines.h): the
// encoder of a chunk lives in template_chunk_encoder.h, the parts of the
// stream in template_lines_layout.h.
#include "codecs/log/template_lines.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "core/byte_reader.h"
#include "core/stream_blob.h"
#include "core/templated_lines.h"
#include "core/typed_columns.h"
#include "codecs/log/template_chunk_encoder.h"
#include "codecs/log/template_lines_layout.h"

namespace qel {

using namespace template_lines;

StreamMap template_parts(const StreamMap& streams) {
  StreamMap parts = split_stream_blob(streams.get_or_empty(TEMPLATE_LINES_STREAM), TEMPLATE_LINES_STREAM);
  if (parts.contains(VERBATIM)) parts.set(VERBATIM, verbatim_as_frame(parts.get_or_empty(VERBATIM)));
  return parts;
}

LinesResult encode_template_lines(const std::vector<std::string>& lines, bool trailing_nl,
                                  const std::vector<WildcardPattern>& patterns) {
  return TemplateChunkEncoder(lines, trailing_nl, patterns).encode();
}

std::string decode_template_lines(const StreamMap& streams, std::uint64_t output_limit) {
  const StreamMap parts = template_parts(streams);
  TemplatedLinesReader frame(parts, FORMAT_VERSION, output_limit);
  TypedColumnsReader clock_columns(parts, CLOCK_PREFIX), value_columns(parts, VALUE_PREFIX);
  std::size_t context_bytes = CONTEXT_BYTES;
  if (parts.contains(CONTEXT_PART)) {
    ByteReader r(parts.get_or_empty(CONTEXT_PART), CONTEXT_PART);
    context_bytes = r.byte();
    r.expect_end();
  }
  ColumnNumbering numbering(context_bytes);
  // A template's slots keep their columns, so each is numbered once: the
  // first line of a template, in line order, as the encoder numbered them.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> columns_of_template;
  const bool as_text = parts.contains(TEXT_COLUMNS);
  if (as_text && value_columns.columns()) throw QELError("corrupt 'lines' stream: values in two forms");
  TextColumnsReader text_columns(parts.get_or_empty(TEXT_COLUMNS));
  std::string out = frame.decode([&](std::string& out, std::uint64_t tid, std::string_view tmpl) {
    std::vector<std::size_t>& columns = columns_of_template[tid];
    std::size_t clock = 0, slot = 0;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
      std::size_t literal_end = i;
      while (literal_end < tmpl.size() && tmpl[literal_end] != SLOT && tmpl[literal_end] != CLOCK) ++literal_end;
      out.append(tmpl.data() + i, literal_end - i);
      i = literal_end;
      if (i == tmpl.size()) break;
      if (tmpl[i] == SLOT) {
        if (slot == columns.size()) columns.push_back(numbering.of(tid, slot, tmpl.substr(0, i)));
        const std::size_t column = columns[slot++];
        out += as_text ? text_columns.next(column) : value_columns.next(column);
      } else {
        out += clock_columns.next(clock++);
      }
      // A column of one repeated cell takes no bytes per cell: the output
      // is bounded as the cells are added.
      if (out.size() > output_limit)
        throw QELError("decoded lines exceed the output limit of " + std::to_string(output_limit) + " bytes");
    }
  });
  clock_columns.expect_consumed();
  value_columns.expect_consumed();
  text_columns.expect_consumed();
  return out;
}

}  // namespace qel
