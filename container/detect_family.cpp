// Family detection over a file's head. The tests run in a fixed order and the
// first that fits decides; text tests use Python text rules (common/py_text)
// so that line and whitespace decisions match what the codecs see.
#include "container/detect_family.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/file_io.h"
#include "common/py_json_accept.h"
#include "common/py_text.h"
#include "codecs/queryable/delimited_records.h"
#include "codecs/queryable/quote_choice.h"

namespace qel {
namespace {

constexpr std::size_t kDicomMarkerAt = 128;
constexpr std::string_view kDicomMarker = "DICM";
constexpr std::string_view kNumpyMagic = "\x93NUMPY";
constexpr std::u32string_view kVcfMarker = U"##fileformat=VCF";

constexpr std::size_t kDelimLineLimit = 200;
constexpr std::size_t kDelimMinLines = 3;
constexpr std::array<char, 4> kDelimCandidates = {',', '\t', ';', '|'};

constexpr std::size_t kKeyWindow = 8192;
constexpr std::size_t kKeyMaxLen = 60;
constexpr std::size_t kNdjsonLines = 5;

// The first `limit` lines of the text that hold more than whitespace.
std::vector<std::u32string_view> non_blank_lines(std::u32string_view text, std::size_t limit) {
  std::vector<std::u32string_view> kept;
  for (auto line : py::splitlines(text)) {
    if (kept.size() == limit) break;
    if (!py::is_blank(line)) kept.push_back(line);
  }
  return kept;
}

// A double quote, 1 to 60 characters that are neither a double quote nor a
// line feed, a double quote, any whitespace, then a colon; anywhere in the
// window. The key run ends at the first quote, so there is nothing to
// backtrack: each opening quote is tried once.
bool has_quoted_key(std::u32string_view window) {
  const std::size_t n = window.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (window[i] != U'"') continue;
    std::size_t j = i + 1;
    while (j < n && j - (i + 1) <= kKeyMaxLen && window[j] != U'"' && window[j] != U'\n') ++j;
    const std::size_t key_len = j - (i + 1);
    if (j >= n || window[j] != U'"' || key_len < 1 || key_len > kKeyMaxLen) continue;
    std::size_t k = j + 1;
    while (k < n && py::is_space(window[k])) ++k;
    if (k < n && window[k] == U':') return true;
  }
  return false;
}

// How consistently a candidate splits the sample, from its count in each
// line or record: the share of them holding the modal count, times that
// count (0 when the modal count is 0). On equal frequency the count seen
// first wins.
double modal_score(const std::vector<std::size_t>& counts) {
  // Distinct counts are few, so a small list of (count, freq) suffices.
  std::vector<std::pair<std::size_t, std::size_t>> freq_of;
  for (std::size_t c : counts) {
    auto seen = std::find_if(freq_of.begin(), freq_of.end(), [c](const auto& f) { return f.first == c; });
    if (seen == freq_of.end())
      freq_of.emplace_back(c, 1);
    else
      ++seen->second;
  }
  if (freq_of.empty()) return 0.0;
  std::pair<std::size_t, std::size_t> modal = freq_of.front();
  for (const auto& f : freq_of)
    if (f.second > modal.second) modal = f;
  return static_cast<double>(modal.second) / static_cast<double>(counts.size()) * static_cast<double>(modal.first);
}

// Which candidates the table's writer would read with quoted fields, by its
// own rule (quote_choice.h), which of them find the sample well formed CSV,
// and the reading whose quoted fields hide the other candidates: the first
// that finds the sample well formed, else the first that reads quotes at
// all. No reference: the sample is no quoted CSV for any candidate, and
// every candidate is counted per line.
struct QuotedReadings {
  // By the candidate's place in kDelimCandidates.
  std::array<bool, kDelimCandidates.size()> reads{}, well_formed{};
  std::optional<char> reference;
  bool some_well_formed = false;

  // The delimiter of the reading candidate `i` is counted under: its own
  // quoted reading when that finds the sample well formed, or when it reads
  // quotes and no candidate finds the sample well formed; else the
  // reference's. A well formed reading decides over one with text after a
  // closing quote: in a table quoted throughout, splitting at a candidate
  // found inside the quotes runs each quoted field on past its closing
  // quote, and that candidate would be counted inside them.
  char reading_of(std::size_t i) const {
    const bool own = well_formed[i] || (reads[i] && !some_well_formed);
    return own ? kDelimCandidates[i] : *reference;
  }
};

QuotedReadings quoted_readings(std::string_view bytes, bool cut_short) {
  QuotedReadings q;
  if (bytes.find('"') == std::string_view::npos) return q;
  std::optional<char> well_formed, quoted;
  for (std::size_t i = 0; i < kDelimCandidates.size(); ++i) {
    const char d = kDelimCandidates[i];
    QuoteChoice choice(d);
    choice.feed(bytes);
    choice.finish();
    q.reads[i] = choice.read_quotes(cut_short);
    q.well_formed[i] = choice.well_formed(cut_short);
    if (q.reads[i] && !quoted) quoted = d;
    if (q.well_formed[i] && !well_formed) well_formed = d;
  }
  q.reference = well_formed ? well_formed : quoted;
  q.some_well_formed = well_formed.has_value();
  return q;
}

// The count of `candidate` outside quoted fields in each of the first
// non-blank records of `bytes`, read with quoted fields at `delim`: records
// end at a line end outside a quoted field, as the table's writer ends them.
// A sample cut short loses its last record, which the cut may have split.
std::vector<std::size_t> counts_outside_quotes(std::string_view bytes, char delim, char candidate, bool cut_short) {
  std::vector<std::size_t> counts;
  QuoteTracker quotes(delim);
  std::size_t count = 0;
  bool blank = true, after_cr = false;
  auto end_record = [&] {
    if (!blank) counts.push_back(count);
    count = 0;
    blank = true;
    quotes.restart();
  };
  for (const char c : bytes) {
    if (counts.size() == kDelimLineLimit) return counts;
    if (after_cr) {
      after_cr = false;
      if (c == '\n') continue;
    }
    if (!quotes.in_quotes() && (c == '\n' || c == '\r')) {
      end_record();
      after_cr = c == '\r';
      continue;
    }
    if (c == candidate && !quotes.in_quotes()) ++count;
    if (static_cast<unsigned char>(c) >= 0x80 || !py::is_space(static_cast<char32_t>(c))) blank = false;
    quotes.feed(std::string_view(&c, 1));
  }
  if (!cut_short && counts.size() < kDelimLineLimit) end_record();
  return counts;
}

}  // namespace

std::string _read_head(const std::string& path, std::size_t n) { return read_file_head(path, n); }

std::optional<std::string> _detect_delim(std::u32string_view sample_text, bool cut_short) {
  const auto lines = non_blank_lines(sample_text, kDelimLineLimit);
  if (lines.size() < kDelimMinLines) return std::nullopt;

  // The bytes are needed again only when a quote may open a field.
  const std::string bytes = sample_text.find(U'"') == std::u32string_view::npos ? "" : py::encode_utf8(sample_text);
  const QuotedReadings quoted = quoted_readings(bytes, cut_short);
  // A quote opened in the first record and still open where the head is cut
  // leaves the reading no whole record to count: the lines decide.
  const bool per_line =
      !quoted.reference || counts_outside_quotes(bytes, *quoted.reference, *quoted.reference, cut_short).empty();
  std::optional<std::string> best;
  double best_score = 0.0;
  for (std::size_t i = 0; i < kDelimCandidates.size(); ++i) {
    const char d = kDelimCandidates[i];
    std::vector<std::size_t> counts;
    if (per_line) {
      counts.reserve(lines.size());
      for (auto line : lines) counts.push_back(static_cast<std::size_t>(std::count(line.begin(), line.end(), d)));
    } else {
      counts = counts_outside_quotes(bytes, quoted.reading_of(i), d, cut_short);
    }
    const double score = modal_score(counts);
    if (score > best_score) {
      best = std::string(1, d);
      best_score = score;
    }
  }
  return best;
}

bool _looks_like_json(std::u32string_view stripped) {
  if (py::json_loads_accepts(stripped)) return true;
  return has_quoted_key(stripped.substr(0, kKeyWindow));
}

FamilyGuess detect_family(const std::string& path) {
  // One byte past the head tells whether the file goes on after it.
  std::string head = _read_head(path, DETECT_HEAD_SIZE + 1);
  const bool cut_short = head.size() > DETECT_HEAD_SIZE;
  head.resize(std::min(head.size(), DETECT_HEAD_SIZE));
  if (head.size() >= kDicomMarkerAt + kDicomMarker.size() &&
      std::string_view(head).substr(kDicomMarkerAt, kDicomMarker.size()) == kDicomMarker)
    return {"dicom", std::nullopt};
  if (std::string_view(head).starts_with(kNumpyMagic)) return {"embed", std::nullopt};

  const std::u32string text = py::decode_utf8_replace(head);
  const std::u32string_view trimmed = py::lstrip(text);
  if (trimmed.starts_with(kVcfMarker)) return {"vcf", std::nullopt};

  if ((trimmed.starts_with(U'{') || trimmed.starts_with(U'[')) && _looks_like_json(trimmed)) {
    const auto first = non_blank_lines(trimmed, kNdjsonLines);
    bool all_objects = first.size() >= 2;
    for (auto line : first) all_objects = all_objects && py::lstrip(line).starts_with(U'{');
    return {all_objects ? "ndjson" : "jsondoc", std::nullopt};
  }

  if (auto d = _detect_delim(text, cut_short)) return {"table", std::move(d)};
  return {"log", std::nullopt};
}

}  // namespace qel
