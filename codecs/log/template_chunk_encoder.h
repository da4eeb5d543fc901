// The encoder of one chunk of lines for the template engine of the log-like
// line codecs (template_lines.h gives the rules and the stream), in steps:
//   split   every line cut into pieces (line_pieces.h) and its words
//           counted; then each line split into its template and the fields
//           that leave it (values and clock numbers), and again into its
//           header alone (the text up to the first ": " past its clock and
//           a word, the rest of the line one value);
//   assign  each line's template: its own when enough lines share it, its
//           header when enough lines share that, else the line stays whole;
//   fill    the line frame, the clock columns and the values with their
//           slots;
//   choose  the value columns' numbering and coding, by quick trials;
//   write   the parts joined into the "lines" stream, with the statistics.
// Where lines of rare shape are common, the chunk is also assigned with
// every line taking its header, and the smaller coding is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/codec.h"
#include "core/templated_lines.h"
#include "core/typed_columns.h"
#include "codecs/log/line_pieces.h"
#include "codecs/log/template_lines.h"

namespace qel {

class TemplateChunkEncoder {
 public:
  // `lines` and `patterns` must outlive the encoder.
  TemplateChunkEncoder(const std::vector<std::string>& lines, bool trailing_nl,
                       const std::vector<WildcardPattern>& patterns);
  TemplateChunkEncoder(const TemplateChunkEncoder&) = delete;
  TemplateChunkEncoder& operator=(const TemplateChunkEncoder&) = delete;

  // The "lines" stream and the statistics. Once per encoder.
  LinesResult encode();

 private:
  // A line split into its template and fields: the template text, and where
  // its values and clock numbers sit in values_ and clocks_.
  struct SplitLine {
    std::string tmpl;
    std::size_t first_value = 0, value_end = 0, first_clock = 0, clock_end = 0;
  };
  // A value of a templated line: its template's id, its slot there, the
  // template text before the slot (which picks its column) and the value.
  struct ValueSlot {
    std::uint64_t tid;
    std::size_t slot;
    std::string_view tmpl_before;
    std::string_view value;
  };
  // The chunk with every line in its assigned form.
  struct FilledChunk {
    TemplatedLinesWriter frame;
    TypedColumnsWriter clocks;
    std::vector<ValueSlot> values;  // in line order
  };
  // The numbering of the value columns that codes smallest as plain texts.
  struct ValueNumbering {
    std::size_t context_bytes = 0;
    std::vector<std::size_t> columns;  // of each value slot
    std::size_t column_count = 0;
    std::string text;  // the text columns
    std::size_t text_size = SIZE_MAX;  // after a quick trial
  };

  // Split.
  void count_words();
  bool stays_in_template(const LinePiece& piece) const;
  SplitLine split_line(std::size_t n, bool header_only);
  void split_lines();
  // Assign.
  const SplitLine* assign_template(std::size_t n, bool headers_first) const;
  // Fill.
  FilledChunk fill_columns(bool headers_first) const;
  // Choose.
  ValueNumbering number_value_columns(const std::vector<ValueSlot>& values) const;
  std::size_t put_value_columns(const std::vector<ValueSlot>& values, StreamMap& parts) const;
  // Write.
  LinesResult encode_as(bool headers_first) const;
  LinesResult write_streams(StreamMap parts, const TemplatedLinesWriter& frame, std::size_t value_columns) const;

  const std::vector<std::string>& lines_;
  const bool trailing_nl_;
  const std::vector<WildcardPattern>& patterns_;

  std::vector<LinePlan> plans_;
  std::unordered_map<std::string_view, std::uint64_t> word_counts_;
  std::uint64_t keep_at_ = 0;  // how often a word is seen to stay in the templates

  // The fields of every split line, each split pointing into them.
  std::vector<std::string_view> values_;
  std::vector<std::size_t> contexts_;  // where each value's slot sits in its template
  std::vector<std::string_view> clocks_;
  // Each line as its own template and as its header alone (empty for a
  // verbatim line, and the header for a line without one); sized once, as
  // the counts below view their templates.
  std::vector<SplitLine> shaped_, headers_;
  std::unordered_map<std::string_view, std::uint64_t> uses_, header_uses_, rare_header_uses_;
  std::size_t rare_lines_ = 0;
};

}  // namespace qel
