// Reads one line as JSON and checks, token by token, that the compact form of
// the parsed value is the line itself. After the first difference it keeps
// reading only to tell malformed text from nesting that is too deep.
#include "codecs/json/compact_line_reader.h"

#include <charconv>
#include <memory>
#include <string>
#include <unordered_set>

#include "codecs/json/compact_form.h"
#include "common/ascii_text.h"
#include "common/errors.h"

namespace qel::ndjson {

namespace {

// The reading of one line; `compact` turns false at the first token whose
// compact form differs from its text.
class LineScan {
 public:
  explicit LineScan(std::string_view line) : s_(line) {}

  bool compact = true;
  std::size_t p = 0;

  void skip_ws() {
    std::size_t q = p;
    while (q < s_.size() && is_json_space(s_[q])) ++q;
    if (q != p) compact = false;
    p = q;
  }
  bool at_end() const { return p >= s_.size(); }
  char peek() const { return s_[p]; }

  // A string literal at p (p on the opening quote). False when malformed.
  bool string_token() {
    ++p;
    for (;;) {
      if (p >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[p]);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p;
        continue;
      }
      if (p + 1 >= s_.size()) return false;
      char e = s_[p + 1];
      switch (e) {
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          p += 2;
          break;
        case '/':
          compact = false;
          p += 2;
          break;
        case 'u': {
          if (p + 6 > s_.size()) return false;
          std::string_view h = s_.substr(p + 2, 4);
          for (char x : h)
            if (!is_ascii_hex(x)) return false;
          if (compact && !compact_u_escape(h)) compact = false;
          p += 6;
          break;
        }
        default:
          return false;
      }
    }
  }

  // Compact form writes \u00XX (lower-case) only for control characters that
  // have no short escape.
  static bool compact_u_escape(std::string_view h) {
    if (h[0] != '0' || h[1] != '0' || (h[2] != '0' && h[2] != '1')) return false;
    char x = h[3];
    if (!(is_ascii_digit(x) || (x >= 'a' && x <= 'f'))) return false;
    if (h[2] == '1') return true;
    return !(x == '8' || x == '9' || x == 'a' || x == 'c' || x == 'd');
  }

  bool literal(std::string_view word) {
    if (s_.substr(p, word.size()) != word) return false;
    p += word.size();
    return true;
  }

  // A number at p, matched as -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)? ; what
  // follows a shorter match is left for the caller to reject.
  bool number_token() {
    std::size_t start = p;
    std::size_t q = p;
    if (q < s_.size() && s_[q] == '-') ++q;
    if (q >= s_.size() || !is_ascii_digit(s_[q])) return false;
    if (s_[q] == '0') {
      ++q;
    } else {
      while (q < s_.size() && is_ascii_digit(s_[q])) ++q;
    }
    bool is_float = false;
    if (q + 1 < s_.size() && s_[q] == '.' && is_ascii_digit(s_[q + 1])) {
      q += 2;
      while (q < s_.size() && is_ascii_digit(s_[q])) ++q;
      is_float = true;
    }
    if (q < s_.size() && (s_[q] == 'e' || s_[q] == 'E')) {
      std::size_t r = q + 1;
      if (r < s_.size() && (s_[r] == '+' || s_[r] == '-')) ++r;
      if (r < s_.size() && is_ascii_digit(s_[r])) {
        while (r < s_.size() && is_ascii_digit(s_[r])) ++r;
        q = r;
        is_float = true;
      }
    }
    p = q;
    if (!compact) return true;
    std::string_view text = s_.substr(start, q - start);
    if (!is_float) {
      // Integers of any size are kept exactly; only -0 reads back as 0.
      if (text == "-0") compact = false;
      return true;
    }
    double value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out of range reads back as 0.0 or Infinity, never as the text.
    if (res.ec != std::errc() || cdump_float(value) != text) compact = false;
    return true;
  }

  // A scalar at p, or false when no value starts here.
  bool scalar() {
    switch (peek()) {
      case '"': return string_token();
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'N': return literal("NaN");
      case 'I': return literal("Infinity");
      case '-':
        if (p + 1 < s_.size() && s_[p + 1] == 'I') return literal("-Infinity");
        return number_token();
      default:
        return is_ascii_digit(peek()) && number_token();
    }
  }

 private:
  std::string_view s_;
};

// Whether `key` repeats a member name of the object whose keys start at
// `first` (keys are compared as their compact texts, which is exact for
// compact literals).
bool repeats_key(const std::vector<std::string_view>& keys, std::size_t first, std::string_view key,
                 std::unordered_set<std::string_view>* big) {
  if (big) return !big->insert(key).second;
  for (std::size_t i = first; i < keys.size(); ++i)
    if (keys[i] == key) return true;
  return false;
}

}  // namespace

bool CompactLineReader::is_compact_object(std::string_view line) {
  if (line.empty() || line[0] != '{') return false;
  sizes_.clear();
  stack_.clear();
  keys_.clear();
  LineScan scan(line);
  // Objects with many members check repeated names through a hash set.
  constexpr std::size_t kLinearKeys = 16;
  std::vector<std::unique_ptr<std::unordered_set<std::string_view>>> big_sets;

  enum class Want { Value, AfterValue, FirstKey, Key, FirstItem };
  Want want = Want::Value;
  for (;;) {
    switch (want) {
      case Want::Value: {
        scan.skip_ws();
        if (scan.at_end()) return false;
        char c = scan.peek();
        if (c == '{' || c == '[') {
          if (stack_.size() >= MAX_LINE_DEPTH)
            throw QELError("JSON line nested deeper than " + std::to_string(MAX_LINE_DEPTH) + " levels");
          sizes_.push_back(0);
          stack_.push_back({c == '{', sizes_.size() - 1, keys_.size()});
          if (c == '{') big_sets.emplace_back();
          ++scan.p;
          want = c == '{' ? Want::FirstKey : Want::FirstItem;
          break;
        }
        if (!scan.scalar()) return false;
        want = Want::AfterValue;
        break;
      }
      case Want::AfterValue: {
        if (stack_.empty()) return scan.compact && scan.at_end();
        scan.skip_ws();
        if (scan.at_end()) return false;
        char c = scan.peek();
        Frame& top = stack_.back();
        if (c == ',') {
          ++scan.p;
          want = top.is_object ? Want::Key : Want::Value;
          if (!top.is_object) ++sizes_[top.size_index];
          break;
        }
        if (c != (top.is_object ? '}' : ']')) return false;
        ++scan.p;
        if (top.is_object) {
          keys_.resize(top.first_key);
          big_sets.pop_back();
        }
        stack_.pop_back();
        break;
      }
      case Want::FirstItem: {
        scan.skip_ws();
        if (!scan.at_end() && scan.peek() == ']') {
          ++scan.p;
          stack_.pop_back();
          want = Want::AfterValue;
          break;
        }
        ++sizes_[stack_.back().size_index];
        want = Want::Value;
        break;
      }
      case Want::FirstKey:
      case Want::Key: {
        scan.skip_ws();
        if (scan.at_end()) return false;
        if (want == Want::FirstKey && scan.peek() == '}') {
          ++scan.p;
          big_sets.pop_back();
          stack_.pop_back();
          want = Want::AfterValue;
          break;
        }
        if (scan.peek() != '"') return false;
        std::size_t key_start = scan.p;
        if (!scan.string_token()) return false;
        Frame& top = stack_.back();
        std::uint64_t count = ++sizes_[top.size_index];
        if (scan.compact) {
          std::string_view key = line.substr(key_start, scan.p - key_start);
          auto& big = big_sets.back();
          if (!big && count > kLinearKeys) {
            big = std::make_unique<std::unordered_set<std::string_view>>(keys_.begin() + top.first_key,
                                                                          keys_.end());
          }
          if (repeats_key(keys_, top.first_key, key, big.get()))
            scan.compact = false;  // the reader keeps one member: the line cannot come back
          else if (!big)
            keys_.push_back(key);
        }
        scan.skip_ws();
        if (scan.at_end() || scan.peek() != ':') return false;
        ++scan.p;
        want = Want::Value;
        break;
      }
    }
  }
}

}  // namespace qel::ndjson
