// The chunk decoder. Every column stream is checked whole first, the counts
// the meta announces are matched against the data present, and then each line
// is written straight into the output: a variant line's samples are runs of the
// reference token broken by the listed genotypes, with no per-sample list.
#include "codecs/vcf/vcf_decoder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "codecs/vcf/vcf_layout.h"
#include "common/errors.h"
#include "common/printed_forms.h"
#include "core/varint.h"

namespace qel::vcf {

namespace {

const std::string& require_stream(const StreamMap& streams, std::string_view name) {
  const std::string* bytes = streams.find(std::string(name));
  if (!bytes) throw KeyLookup("'" + std::string(name) + "'");
  return *bytes;
}

// Newline-joined texts, read one after the other. An empty stream holds one
// empty text.
class TextCursor {
 public:
  TextCursor() = default;
  explicit TextCursor(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t count() const { return static_cast<std::uint64_t>(std::count(bytes_.begin(), bytes_.end(), '\n')) + 1; }
  std::string_view next() {
    std::size_t end = bytes_.find('\n', position_);
    if (end == std::string_view::npos) end = bytes_.size();
    std::string_view text = bytes_.substr(position_, end - position_);
    position_ = end + 1;
    return text;
  }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// Delta-mode POS: the running sum of signed differences.
class PosCursor {
 public:
  PosCursor() = default;
  explicit PosCursor(std::string_view bytes) : bytes_(bytes) {}
  // Reads the whole stream once, so that a varint cut short or a sum beyond
  // 64 bits fails before any line is built; returns the number of values.
  std::uint64_t validate() const {
    PosCursor probe(bytes_);
    std::uint64_t values = 0;
    while (probe.position_ < bytes_.size()) {
      probe.next();
      ++values;
    }
    return values;
  }
  std::int64_t next() {
    auto [difference, after] = decode_signed_varint(bytes_, position_);
    position_ = after;
    if (__builtin_add_overflow(previous_, difference, &previous_))
      throw QELError("vcf POS stream: running sum exceeds 64 bits");
    return previous_;
  }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
  std::int64_t previous_ = 0;
};

// The output text with a hard ceiling on its size, checked before each write.
class Output {
 public:
  explicit Output(std::uint64_t limit) : limit_(limit) {}

  void reserve(unsigned __int128 expected) {
    ensure_room(expected, 0);
    text_.reserve(static_cast<std::size_t>(expected));
  }
  void append(std::string_view bytes) {
    ensure_room(bytes.size());
    text_.append(bytes);
  }
  void append(char ch) {
    ensure_room(1);
    text_ += ch;
  }
  void append_int(std::int64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  // `count` copies of `piece`, doubling within the buffer.
  void append_repeated(std::string_view piece, std::uint64_t count) {
    if (count == 0 || piece.empty()) return;
    unsigned __int128 total = static_cast<unsigned __int128>(piece.size()) * count;
    ensure_room(total);
    std::size_t start = text_.size();
    auto bytes = static_cast<std::size_t>(total);
    text_.resize(start + bytes);
    char* run = text_.data() + start;
    std::memcpy(run, piece.data(), piece.size());
    for (std::size_t filled = piece.size(); filled < bytes;) {
      std::size_t step = std::min(filled, bytes - filled);
      std::memcpy(run + filled, run, step);
      filled += step;
    }
  }
  std::string take() { return std::move(text_); }

 private:
  void ensure_room(unsigned __int128 more) { ensure_room(more, text_.size()); }
  void ensure_room(unsigned __int128 more, std::size_t have) {
    if (have + more > limit_)
      throw QELError("vcf stream decodes to more than " + with_commas_u(limit_) +
                     " bytes");
  }

  std::uint64_t limit_;
  std::string text_;
};

struct Chunk {
  Meta meta;
  std::array<TextCursor, FIXED> columns;  // text columns
  PosCursor positions;                    // POS in delta mode
  TextCursor verbatim;
  std::string_view flags;
  std::string_view gt;
  std::uint64_t structured = 0;  // lines the flags mark structured
};

Chunk read_chunk(const StreamMap& streams) {
  Chunk chunk;
  chunk.meta = read_meta(require_stream(streams, META_STREAM));
  std::array<std::uint64_t, FIXED> values{};
  for (std::size_t c = 0; c < FIXED; ++c) {
    const std::string& bytes = require_stream(streams, COLUMN_NAMES[c]);
    if (c == POS_COL && chunk.meta.pos_delta) {
      chunk.positions = PosCursor(bytes);
      values[c] = chunk.positions.validate();
    } else {
      chunk.columns[c] = TextCursor(bytes);
      values[c] = chunk.columns[c].count();
    }
  }
  chunk.verbatim = TextCursor(require_stream(streams, VERBATIM_STREAM));
  chunk.flags = require_stream(streams, FLAGS_STREAM);
  chunk.gt = require_stream(streams, GT_STREAM);

  // Every count the meta announces must be backed by data before any line is
  // built; this bounds every loop below by the streams' real sizes.
  if (chunk.flags.size() < chunk.meta.line_count)
    throw IndexLookup("vcf flags stream holds fewer bytes than the line count");
  std::uint64_t verbatim_lines = 0;
  for (std::size_t i = 0; i < chunk.meta.line_count; ++i) {
    if (chunk.flags[i] == FLAG_VERBATIM)
      ++verbatim_lines;
    else
      ++chunk.structured;
  }
  if (chunk.verbatim.count() < verbatim_lines) throw IndexLookup("vcf verbatim stream holds too few lines");
  for (std::size_t c = 0; c < FIXED; ++c) {
    if (values[c] < chunk.structured)
      throw IndexLookup("vcf column '" + std::string(COLUMN_NAMES[c]) + "' holds too few values");
  }
  return chunk;
}

// The fewest bytes the chunk can decode to: TABs and separators, plus the
// reference token in every sample that the gt stream is too short to list
// (a listed sample costs at least two bytes of it).
unsigned __int128 least_output_size(const Chunk& chunk) {
  using u128 = unsigned __int128;
  const Meta& m = chunk.meta;
  u128 samples = static_cast<u128>(chunk.structured) * m.sample_count;
  u128 listable = chunk.gt.size() / 2;
  u128 unlisted = samples > listable ? samples - listable : 0;
  u128 separators = m.line_count > 0 ? m.line_count - 1 : 0;
  return separators + (m.trailing_nl ? 1 : 0) + static_cast<u128>(chunk.structured) * (FIXED - 1) + samples +
         unlisted * m.ref_token.size();
}

// The samples of one variant line, each preceded by its TAB, from the gt
// record at `position`: the reference token except where a pair lists
// another. Later pairs for the same index overwrite earlier ones.
void write_samples(const Chunk& chunk, std::size_t& position, Output& out, const std::string& ref_piece) {
  const Meta& m = chunk.meta;
  auto [listed, after] = decode_varint(chunk.gt, position);
  position = after;
  std::uint64_t written = 0;  // samples [0, written) are in the output
  std::uint64_t index = 0;
  bool pending = false;  // the sample at `index` waits for its token
  std::string_view pending_token;
  for (std::uint64_t k = 0; k < listed; ++k) {
    auto [difference, after_difference] = decode_varint(chunk.gt, position);
    auto [id, after_id] = decode_varint(chunk.gt, after_difference);
    position = after_id;
    if (difference >= m.sample_count - index)
      throw IndexLookup("vcf genotype record lists a sample index beyond the sample count");
    if (id >= m.vocabulary.size()) throw IndexLookup("vcf genotype record names an unknown vocabulary id");
    std::uint64_t target = index + difference;
    if (pending && target != index) {
      out.append('\t');
      out.append(pending_token);
      written = index + 1;
    }
    out.append_repeated(ref_piece, target - written);
    written = target;
    index = target;
    pending = true;
    pending_token = m.vocabulary[id];
  }
  if (pending) {
    out.append('\t');
    out.append(pending_token);
    written = index + 1;
  }
  out.append_repeated(ref_piece, m.sample_count - written);
}

}  // namespace

std::string decode_chunk(const StreamMap& streams, std::uint64_t output_limit) {
  Chunk chunk = read_chunk(streams);
  const Meta& m = chunk.meta;
  Output out(output_limit);
  out.reserve(least_output_size(chunk));

  std::string ref_piece = "\t" + std::string(m.ref_token);
  std::size_t gt_position = 0;
  for (std::size_t i = 0; i < m.line_count; ++i) {
    if (i > 0) out.append('\n');
    if (chunk.flags[i] == FLAG_VERBATIM) {
      out.append(chunk.verbatim.next());
      continue;
    }
    for (std::size_t c = 0; c < FIXED; ++c) {
      if (c > 0) out.append('\t');
      if (c == POS_COL && m.pos_delta)
        out.append_int(chunk.positions.next());
      else
        out.append(chunk.columns[c].next());
    }
    write_samples(chunk, gt_position, out, ref_piece);
  }
  if (m.trailing_nl) out.append('\n');
  return out.take();
}

}  // namespace qel::vcf
