// One chunk of lines coded as templates and columns (see
// template_chunk_encoder.h).
#include "codecs/log/template_chunk_encoder.h"

#include <algorithm>

#include "common/errors.h"
#include "common/zstd_library.h"
#include "core/entropy_coding.h"
#include "core/stream_blob.h"
#include "codecs/log/template_lines_layout.h"

namespace qel {

using namespace template_lines;

namespace {

// A template used by fewer lines than this costs more in the dictionary and
// its columns than the line costs kept whole beside its neighbours.
constexpr std::uint64_t TEMPLATE_USES_MIN = 4;
// When at least one line in this many is of a rare shape, the chunk is also
// tried with every line taking its shared header.
constexpr std::size_t RARE_SHARE_FOR_HEADERS = 8;
// A word stays in the templates when at least this share of the lines
// (one in KEEP_WORD_SHARE) holds it, and at least twice.
constexpr std::uint64_t KEEP_WORD_SHARE = 30;
// The zstd level of the quick trials between the forms of the values.
constexpr int TRIAL_LEVEL = 3;
// The xz preset of the same trials in an installation without libzstd.
constexpr int TRIAL_XZ_PRESET = 0;

// The size a quick trial codes `data` to: the fast coder ranks the forms of
// the values close enough to how the back-end would.
std::size_t trial_size(const std::string& data) {
  if (!zstd_available()) return entropy::xz_encode(data, TRIAL_XZ_PRESET).size();
  try {
    return entropy::zstd_encode(data, TRIAL_LEVEL).size();
  } catch (const InvalidValue&) {
    return data.size();
  }
}

std::uint64_t count_of(const std::unordered_map<std::string_view, std::uint64_t>& counts, std::string_view key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

TemplateChunkEncoder::TemplateChunkEncoder(const std::vector<std::string>& lines, bool trailing_nl,
                                           const std::vector<WildcardPattern>& patterns)
    : lines_(lines), trailing_nl_(trailing_nl), patterns_(patterns) {}

LinesResult TemplateChunkEncoder::encode() {
  count_words();
  split_lines();
  // Lines of rare shape take their header, the others their template; where
  // rare shapes are common (a boot log, where most messages are one of a
  // kind), every line taking its header is tried too: many templates of a
  // few lines each cost more in ids than their words save.
  LinesResult out = encode_as(false);
  if (rare_lines_ * RARE_SHARE_FOR_HEADERS >= lines_.size() && !header_uses_.empty()) {
    LinesResult alt = encode_as(true);
    if (trial_size(alt.streams.get_or_empty(TEMPLATE_LINES_STREAM)) <
        trial_size(out.streams.get_or_empty(TEMPLATE_LINES_STREAM)))
      out = std::move(alt);
  }
  return out;
}

// ---- Split

// Every line cut, and its words counted, so that a word frequent enough to
// be part of the line's shape stays in the template and the rest (names,
// versions, addresses) go to their columns.
void TemplateChunkEncoder::count_words() {
  plans_.reserve(lines_.size());
  PatternMatch match;
  for (const std::string& line : lines_) {
    plans_.push_back(plan_line(line, patterns_, match));
    for (const LinePiece& p : plans_.back().pieces)
      if (p.kind == LinePiece::WORD) ++word_counts_[p.text];
  }
  keep_at_ = std::max<std::uint64_t>(2, lines_.size() / KEEP_WORD_SHARE);
}

bool TemplateChunkEncoder::stays_in_template(const LinePiece& piece) const {
  return piece.kind == LinePiece::LITERAL || (piece.kind == LinePiece::WORD &&
                                              count_of(word_counts_, piece.text) >= keep_at_ &&
                                              may_stay_in_template(piece.text));
}

// Line `n`'s template, values and clock numbers; with `header_only`, its
// header (the text up to the first ": " past its clock and a word) with the
// rest of the line one value, or an empty template when it has none.
TemplateChunkEncoder::SplitLine TemplateChunkEncoder::split_line(std::size_t n, bool header_only) {
  const std::string& line = lines_[n];
  SplitLine s;
  s.first_value = values_.size();
  s.first_clock = clocks_.size();
  auto add_value = [&](std::string_view v) {
    contexts_.push_back(s.tmpl.size());
    s.tmpl += SLOT;
    values_.push_back(v);
  };
  bool past_clock = false;
  for (const LinePiece& p : plans_[n].pieces) {
    if (stays_in_template(p)) {
      s.tmpl += p.text;
      if (header_only && past_clock && p.kind == LinePiece::LITERAL && p.text.find(": ") != std::string_view::npos) {
        add_value(std::string_view(line).substr(static_cast<std::size_t>(p.text.data() + p.text.size() - line.data())));
        s.value_end = values_.size();
        s.clock_end = clocks_.size();
        return s;
      }
    } else if (p.kind == LinePiece::CLOCK) {
      s.tmpl += CLOCK;
      clocks_.push_back(p.text);
    } else {
      add_value(p.text);
    }
    if (p.kind != LinePiece::LITERAL) past_clock = past_clock || p.kind != LinePiece::CLOCK;
  }
  // A header needs its end: a line without one stays whole.
  if (header_only) s.tmpl.clear();
  s.value_end = values_.size();
  s.clock_end = clocks_.size();
  return s;
}

// Every line split both ways, and the templates and headers counted, so
// that lines of rare shapes take their header or stay whole.
//
// A line may share its header with others even when its shape is rare:
// the text up to the first ": " past its clock and a word ("Jun  5
// 01:31:41 host kernel: ", "... sshd[812]: "), the rest of the line one
// value. Syslog lines of one program then keep clock, host and pid in
// their columns, and the messages of each program sit together.
void TemplateChunkEncoder::split_lines() {
  shaped_.resize(lines_.size());
  headers_.resize(lines_.size());
  for (std::size_t n = 0; n < lines_.size(); ++n)
    if (!plans_[n].verbatim) shaped_[n] = split_line(n, false);
  for (std::size_t n = 0; n < lines_.size(); ++n)
    if (!plans_[n].verbatim) ++uses_[shaped_[n].tmpl];
  for (std::size_t n = 0; n < lines_.size(); ++n) {
    if (plans_[n].verbatim) continue;
    headers_[n] = split_line(n, true);
    const bool rare = count_of(uses_, shaped_[n].tmpl) < TEMPLATE_USES_MIN;
    rare_lines_ += rare;
    if (headers_[n].tmpl.empty()) continue;
    ++header_uses_[headers_[n].tmpl];
    if (rare) ++rare_header_uses_[headers_[n].tmpl];
  }
}

// ---- Assign

// The form line `n` takes: its header, its own template, or nullptr when it
// stays whole. A line of rare shape takes a header that enough other lines
// of rare shape share; with `headers_first`, every line takes a header that
// enough lines share.
const TemplateChunkEncoder::SplitLine* TemplateChunkEncoder::assign_template(std::size_t n,
                                                                             bool headers_first) const {
  if (plans_[n].verbatim) return nullptr;
  const bool shared = count_of(uses_, shaped_[n].tmpl) >= TEMPLATE_USES_MIN;
  const bool header =
      !headers_[n].tmpl.empty() &&
      count_of(headers_first ? header_uses_ : rare_header_uses_, headers_[n].tmpl) >= TEMPLATE_USES_MIN;
  if (header && (headers_first || !shared)) return &headers_[n];
  return shared ? &shaped_[n] : nullptr;
}

// ---- Fill

TemplateChunkEncoder::FilledChunk TemplateChunkEncoder::fill_columns(bool headers_first) const {
  FilledChunk chunk;
  std::unordered_map<std::string_view, std::uint64_t> template_ids;  // as the frame numbers them
  for (std::size_t n = 0; n < lines_.size(); ++n) {
    const SplitLine* chosen = assign_template(n, headers_first);
    if (chosen == nullptr) {
      chunk.frame.add_verbatim_line(lines_[n]);
      continue;
    }
    const SplitLine& s = *chosen;
    for (std::size_t k = s.first_clock; k < s.clock_end; ++k) chunk.clocks.add(k - s.first_clock, clocks_[k]);
    const std::uint64_t tid = template_ids.try_emplace(s.tmpl, template_ids.size() + 1).first->second;
    for (std::size_t k = s.first_value; k < s.value_end; ++k)
      chunk.values.push_back({tid, k - s.first_value, std::string_view(s.tmpl).substr(0, contexts_[k]), values_[k]});
    chunk.frame.add_template_line(s.tmpl);
  }
  return chunk;
}

// ---- Choose

// How many template bytes pick a value's column is decided on the plain
// texts: CONTEXT_BYTES, or none (a line's values side by side).
TemplateChunkEncoder::ValueNumbering TemplateChunkEncoder::number_value_columns(
    const std::vector<ValueSlot>& values) const {
  ValueNumbering best;
  best.context_bytes = CONTEXT_BYTES;
  for (std::size_t context_bytes : {CONTEXT_BYTES, std::size_t{0}}) {
    ColumnNumbering numbering(context_bytes);
    std::vector<std::size_t> columns;
    std::vector<std::string> text_columns;
    columns.reserve(values.size());
    for (const ValueSlot& v : values) {
      std::size_t column = numbering.of(v.tid, v.slot, v.tmpl_before);
      columns.push_back(column);
      if (column >= text_columns.size()) text_columns.resize(column + 1);
      text_columns[column] += v.value;
      text_columns[column] += '\n';
    }
    std::string text = join_text_columns(text_columns);
    std::size_t size = trial_size(text);
    if (size < best.text_size) {
      best.text_size = size;
      best.context_bytes = context_bytes;
      best.columns = std::move(columns);
      best.text = std::move(text);
      best.column_count = text_columns.size();
    }
  }
  return best;
}

// The value columns, numbered as number_value_columns finds best, as typed
// columns (which see each column's values on their own) or as the plain
// texts side by side (in which the back-end sees the values that repeat
// across columns, a package named on lines of several shapes), whichever a
// quick trial finds smaller. Returns how many columns there are.
std::size_t TemplateChunkEncoder::put_value_columns(const std::vector<ValueSlot>& values, StreamMap& parts) const {
  if (values.empty()) return 0;
  ValueNumbering best = number_value_columns(values);
  TypedColumnsWriter typed_columns;
  for (std::size_t k = 0; k < values.size(); ++k) typed_columns.add(best.columns[k], values[k].value);
  StreamMap typed;
  typed_columns.finish(typed, VALUE_PREFIX);
  if (trial_size(join_stream_blob(typed)) < best.text_size) {
    for (auto& [name, bytes] : typed) parts.set(name, std::move(bytes));
  } else {
    parts.set(TEXT_COLUMNS, std::move(best.text));
  }
  if (best.context_bytes != CONTEXT_BYTES)
    parts.set(CONTEXT_PART, std::string(1, static_cast<char>(best.context_bytes)));
  return best.column_count;
}

// ---- Write

// The chunk coded with each line in the form assign_template gives it.
LinesResult TemplateChunkEncoder::encode_as(bool headers_first) const {
  FilledChunk chunk = fill_columns(headers_first);
  StreamMap parts;
  chunk.frame.put_leading_streams(parts, FORMAT_VERSION, lines_.size(), trailing_nl_);
  chunk.frame.put_verbatim_stream(parts);
  if (!chunk.clocks.empty()) chunk.clocks.finish(parts, CLOCK_PREFIX);
  const std::size_t value_columns = put_value_columns(chunk.values, parts);
  return write_streams(std::move(parts), chunk.frame, value_columns);
}

LinesResult TemplateChunkEncoder::write_streams(StreamMap parts, const TemplatedLinesWriter& frame,
                                                std::size_t value_columns) const {
  if (parts.contains(VERBATIM)) parts.set(VERBATIM, verbatim_as_text(parts.get_or_empty(VERBATIM)));
  LinesResult out;
  out.streams.set(TEMPLATE_LINES_STREAM, join_stream_blob(parts));
  out.stats["lines"] = lines_.size();
  out.stats["structured"] = lines_.size() - frame.verbatim_lines();
  out.stats["verbatim"] = frame.verbatim_lines();
  out.stats["templates"] = frame.templates();
  out.stats["columns"] = value_columns;
  return out;
}

}  // namespace qel
