// The chunk encoder. Three passes: classify lines and count genotype tokens,
// choose the POS mode, then write the streams. Fields and tokens stay views
// into the caller's lines; nothing is copied per sample.
#include "codecs/vcf/vcf_encoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "codecs/vcf/vcf_layout.h"
#include "core/varint.h"

namespace qel::vcf {

namespace {

// Position of the next TAB at or after `from`, or the view's size.
std::size_t next_tab(std::string_view line, std::size_t from) {
  const void* hit = std::memchr(line.data() + from, '\t', line.size() - from);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - line.data()) : line.size();
}

// The nine fixed fields of a line known to have more than nine fields, and
// the offset where its first sample field starts.
std::size_t split_fixed(std::string_view line, std::array<std::string_view, FIXED>& fixed) {
  std::size_t start = 0;
  for (std::size_t c = 0; c < FIXED; ++c) {
    std::size_t end = next_tab(line, start);
    fixed[c] = line.substr(start, end - start);
    start = end + 1;
  }
  return start;
}

// Calls fn(sample_index, token) for each TAB-separated token of `samples`.
template <typename Fn>
void for_each_sample(std::string_view line, std::size_t start, Fn&& fn) {
  std::uint64_t index = 0;
  for (;;) {
    std::size_t end = next_tab(line, start);
    fn(index++, line.substr(start, end - start));
    if (end == line.size()) break;
    start = end + 1;
  }
}

// The value of a canonical POS (digits only, no leading zero, not empty) that
// fits in a signed 64-bit integer. Anything else sends the chunk's POS column
// to text mode, so differences of two accepted values always fit as well.
std::optional<std::int64_t> delta_pos_value(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');  // 19 digits fit in 64 bits
  }
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::string_view pos_field(std::string_view line) {
  std::size_t start = next_tab(line, 0) + 1;
  return line.substr(start, next_tab(line, start) - start);
}

// Genotype tokens in order of first occurrence with their counts. A cache of
// the last token looked up skips hashing in runs of equal genotypes, which is
// most of a cohort matrix.
class TokenTable {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  void count(std::string_view token) {
    std::size_t slot = find_or_add(token);
    ++counts_[slot];
  }
  std::size_t find(std::string_view token) {
    if (last_slot_ != kNone && tokens_[last_slot_] == token) return last_slot_;
    auto it = slot_of_.find(token);
    if (it == slot_of_.end()) return kNone;
    return last_slot_ = it->second;
  }
  std::size_t size() const { return tokens_.size(); }
  std::string_view token(std::size_t slot) const { return tokens_[slot]; }
  std::uint64_t count_of(std::size_t slot) const { return counts_[slot]; }

 private:
  std::size_t find_or_add(std::string_view token) {
    std::size_t slot = find(token);
    if (slot != kNone) return slot;
    slot = tokens_.size();
    tokens_.push_back(token);
    counts_.push_back(0);
    slot_of_.emplace(token, slot);
    return last_slot_ = slot;
  }

  std::vector<std::string_view> tokens_;
  std::vector<std::uint64_t> counts_;
  std::unordered_map<std::string_view, std::size_t> slot_of_;
  std::size_t last_slot_ = kNone;
};

struct Classification {
  std::string flags;  // one byte per line: FLAG_STRUCTURED or FLAG_VERBATIM
  std::uint64_t sample_count = 0;
  std::uint64_t structured = 0;
  TokenTable tokens;
};

Classification classify(const std::vector<std::string_view>& lines) {
  Classification out;
  out.flags.reserve(lines.size());
  std::optional<std::uint64_t> nsamp;
  for (std::string_view line : lines) {
    char flag = FLAG_VERBATIM;
    if (!line.empty() && line[0] != '#') {
      auto tabs = static_cast<std::uint64_t>(std::count(line.begin(), line.end(), '\t'));
      if (tabs + 1 > FIXED) {
        std::uint64_t samples = tabs + 1 - FIXED;
        if (!nsamp) nsamp = samples;
        if (samples == *nsamp) {
          flag = FLAG_STRUCTURED;
          std::array<std::string_view, FIXED> fixed;
          for_each_sample(line, split_fixed(line, fixed),
                          [&](std::uint64_t, std::string_view token) { out.tokens.count(token); });
        }
      }
    }
    if (flag == FLAG_STRUCTURED) ++out.structured;
    out.flags += flag;
  }
  out.sample_count = nsamp.value_or(0);
  return out;
}

// Reference token and vocabulary ids: tokens by count, highest first, equal
// counts in first-occurrence order; the first is the reference token.
struct Vocabulary {
  std::string_view ref_token = DEFAULT_REF_TOKEN;
  std::vector<std::string_view> tokens;   // by vocabulary id
  std::vector<std::uint64_t> id_of_slot;  // token-table slot -> vocabulary id
  std::size_t ref_slot = TokenTable::kNone;
};

Vocabulary build_vocabulary(const TokenTable& table) {
  Vocabulary vocab;
  std::vector<std::size_t> order(table.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return table.count_of(a) > table.count_of(b); });
  vocab.id_of_slot.assign(table.size(), 0);
  if (order.empty()) return vocab;
  vocab.ref_slot = order[0];
  vocab.ref_token = table.token(order[0]);
  for (std::size_t i = 1; i < order.size(); ++i) {
    vocab.id_of_slot[order[i]] = vocab.tokens.size();
    vocab.tokens.push_back(table.token(order[i]));
  }
  return vocab;
}

// Delta mode when every structured line's POS is canonical and fits.
bool choose_pos_delta(const std::vector<std::string_view>& lines, const std::string& flags) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (flags[i] == FLAG_STRUCTURED && !delta_pos_value(pos_field(lines[i]))) return false;
  }
  return true;
}

}  // namespace

LinesResult encode_chunk(const std::vector<std::string_view>& lines, bool trailing_nl) {
  Classification cls = classify(lines);
  Vocabulary vocab = build_vocabulary(cls.tokens);
  const bool pos_delta = choose_pos_delta(lines, cls.flags);

  std::array<std::string, FIXED> columns;
  std::string gt;
  std::string verbatim;
  std::uint64_t structured_written = 0;
  std::uint64_t verbatim_written = 0;
  std::int64_t previous_pos = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> listed;  // (sample index, vocabulary id)
  std::array<std::string_view, FIXED> fixed;

  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (cls.flags[i] == FLAG_VERBATIM) {
      if (verbatim_written++ > 0) verbatim += '\n';
      verbatim.append(line);
      continue;
    }
    std::size_t samples_start = split_fixed(line, fixed);
    for (std::size_t c = 0; c < FIXED; ++c) {
      if (c == POS_COL && pos_delta) {
        std::int64_t value = *delta_pos_value(fixed[c]);
        append_signed_varint(columns[c], value - previous_pos);  // both in [0, 2^63): no overflow
        previous_pos = value;
        continue;
      }
      if (structured_written > 0) columns[c] += '\n';
      columns[c].append(fixed[c]);
    }
    ++structured_written;

    listed.clear();
    for_each_sample(line, samples_start, [&](std::uint64_t index, std::string_view token) {
      if (token == vocab.ref_token) return;
      listed.emplace_back(index, vocab.id_of_slot[cls.tokens.find(token)]);
    });
    append_varint(gt, listed.size());
    std::uint64_t previous_index = 0;
    for (auto [index, id] : listed) {
      append_varint(gt, index - previous_index);
      append_varint(gt, id);
      previous_index = index;
    }
  }

  Meta meta;
  meta.line_count = lines.size();
  meta.trailing_nl = trailing_nl;
  meta.sample_count = cls.sample_count;
  meta.pos_delta = pos_delta;
  meta.ref_token = vocab.ref_token;
  meta.vocabulary = vocab.tokens;

  LinesResult result;
  result.streams.set(std::string(META_STREAM), write_meta(meta));
  result.streams.set(std::string(FLAGS_STREAM), std::move(cls.flags));
  for (std::size_t c = 0; c < FIXED; ++c) result.streams.set(std::string(COLUMN_NAMES[c]), std::move(columns[c]));
  result.streams.set(std::string(GT_STREAM), std::move(gt));
  result.streams.set(std::string(VERBATIM_STREAM), std::move(verbatim));

  result.stats["lines"] = lines.size();
  result.stats["structured"] = cls.structured;
  result.stats["verbatim"] = verbatim_written;
  result.stats["samples"] = cls.sample_count;
  result.stats["vocab"] = vocab.tokens.size();
  return result;
}

}  // namespace qel::vcf
