// Family detection over a file's head. The tests run in a fixed order and the
// first that fits decides; text tests use Python text rules (common/py_text)
// so that line and whitespace decisions match what the codecs see.
#include "container/detect_family.h"

#include <array>
#include <cstdint>
#include <vector>

#include "common/file_io.h"
#include "common/py_json_accept.h"
#include "common/py_text.h"

namespace qel {
namespace {

constexpr std::size_t kDicomMarkerAt = 128;
constexpr std::string_view kDicomMarker = "DICM";
constexpr std::string_view kNumpyMagic = "\x93NUMPY";
constexpr std::u32string_view kVcfMarker = U"##fileformat=VCF";

constexpr std::size_t kDelimLineLimit = 200;
constexpr std::size_t kDelimMinLines = 3;
constexpr std::array<char32_t, 4> kDelimCandidates = {U',', U'\t', U';', U'|'};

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

}  // namespace

std::string _read_head(const std::string& path, std::size_t n) { return read_file_head(path, n); }

std::optional<std::string> _detect_delim(std::u32string_view sample_text) {
  const auto lines = non_blank_lines(sample_text, kDelimLineLimit);
  const std::size_t n = lines.size();
  if (n < kDelimMinLines) return std::nullopt;

  std::optional<std::string> best;
  double best_score = 0.0;
  for (char32_t d : kDelimCandidates) {
    std::vector<std::size_t> counts;
    counts.reserve(n);
    std::size_t largest = 0;
    for (auto line : lines) {
      std::size_t c = 0;
      for (char32_t ch : line) c += (ch == d);
      counts.push_back(c);
      if (c > largest) largest = c;
    }
    if (largest == 0) continue;

    // Modal count; on equal frequency the count seen first in line order.
    // Distinct counts are few, so a small list of (count, freq) suffices.
    std::vector<std::pair<std::size_t, std::size_t>> freq_of;
    for (std::size_t c : counts) {
      bool found = false;
      for (auto& [value, freq] : freq_of) {
        if (value == c) {
          ++freq;
          found = true;
          break;
        }
      }
      if (!found) freq_of.emplace_back(c, 1);
    }
    std::size_t modal = freq_of.front().first;
    std::size_t modal_freq = freq_of.front().second;
    for (const auto& [value, freq] : freq_of) {
      if (freq > modal_freq) {
        modal = value;
        modal_freq = freq;
      }
    }
    if (modal == 0) continue;

    const double score =
        (static_cast<double>(modal_freq) / static_cast<double>(n)) * static_cast<double>(modal);
    if (score > best_score) {
      best = py::encode_utf8(std::u32string(1, d));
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
  const std::string head = _read_head(path, DETECT_HEAD_SIZE);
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

  if (auto d = _detect_delim(text)) return {"table", std::move(d)};
  return {"log", std::nullopt};
}

}  // namespace qel
