// A validating JSON scanner with an explicit stack of open containers.
#include "common/py_json_accept.h"

#include <vector>

namespace qel::py {
namespace {

// open_ is a stack of '{' and '[', so nesting depth costs heap rather than recursion; pos_ only
// ever moves forward.
class Scanner {
 public:
  explicit Scanner(std::u32string_view text) : t_(text) {}

  // Alternates between value(), which may open containers, and the inner loop. After each complete
  // value, that loop takes a comma (plus the next key in an object) or the matching close. At the
  // top level, only whitespace may follow. E.g. "[1,]": after the comma, value() meets ']', passes
  // it to number() and fails, so trailing commas are rejected.
  bool accepts() {
    skip_ws();
    for (;;) {
      if (!value()) return false;
      // A complete value: close containers until one wants another item.
      for (;;) {
        if (open_.empty()) {
          skip_ws();
          return pos_ == t_.size();
        }
        skip_ws();
        const bool in_object = open_.back() == '{';
        if (at(',')) {
          ++pos_;
          skip_ws();
          if (in_object && !key_and_colon()) return false;
          break;  // on to the next value
        }
        if (at(in_object ? '}' : ']')) {
          ++pos_;
          open_.pop_back();
          continue;
        }
        return false;
      }
    }
  }

 private:
  bool at(char32_t c) const { return pos_ < t_.size() && t_[pos_] == c; }
  bool digit_at(std::size_t i) const { return i < t_.size() && t_[i] >= U'0' && t_[i] <= U'9'; }

  void skip_ws() {
    while (pos_ < t_.size() &&
           (t_[pos_] == U' ' || t_[pos_] == U'\t' || t_[pos_] == U'\n' || t_[pos_] == U'\r'))
      ++pos_;
  }

  bool word(std::u32string_view w) {
    if (t_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // One value, or the opening of a container whose first item is then
  // scanned as the next value (an empty container completes here).
  bool value() {
    for (;;) {
      if (pos_ >= t_.size()) return false;
      const char32_t c = t_[pos_];
      if (c == U'{') {
        ++pos_;
        skip_ws();
        if (at('}')) {
          ++pos_;
          return true;
        }
        // The first key and colon are read before '{' is pushed, so "{," or "{1" fails here.
        if (!key_and_colon()) return false;
        open_.push_back('{');
        continue;
      }
      if (c == U'[') {
        ++pos_;
        skip_ws();
        if (at(']')) {
          ++pos_;
          return true;
        }
        open_.push_back('[');
        continue;
      }
      switch (c) {
        case U'"': return string();
        case U'n': return word(U"null");
        case U't': return word(U"true");
        case U'f': return word(U"false");
        case U'N': return word(U"NaN");
        case U'I': return word(U"Infinity");
        default: return number();
      }
    }
  }

  // The quote is checked first because string() skips whatever is at pos_ as its opening quote.
  bool key_and_colon() {
    if (!at('"') || !string()) return false;
    skip_ws();
    if (!at(':')) return false;
    ++pos_;
    skip_ws();
    return true;
  }

  bool string() {
    ++pos_;  // opening quote
    while (pos_ < t_.size()) {
      const char32_t c = t_[pos_++];
      if (c == U'"') return true;
      if (c < 0x20) return false;
      if (c != U'\\') continue;
      if (pos_ >= t_.size()) return false;
      const char32_t e = t_[pos_++];
      if (e == U'u') {
        for (int k = 0; k < 4; ++k, ++pos_) {
          if (pos_ >= t_.size()) return false;
          const char32_t h = t_[pos_];
          const bool hex = (h >= U'0' && h <= U'9') || (h >= U'a' && h <= U'f') || (h >= U'A' && h <= U'F');
          if (!hex) return false;
        }
      } else if (std::u32string_view(U"\"\\/bfnrt").find(e) == std::u32string_view::npos) {
        return false;
      }
    }
    return false;
  }

  // Consumes the longest valid number prefix and leaves the rest to the caller. "01" stops after
  // the 0, "1." leaves the '.', and "1e" leaves the 'e'; the next character then fails in accepts.
  // A lone "-" fails here.
  bool number() {
    if (at('-')) {
      ++pos_;
      if (at('I')) return word(U"Infinity");
    }
    if (at('0')) {
      ++pos_;
    } else if (digit_at(pos_)) {
      while (digit_at(pos_)) ++pos_;
    } else {
      return false;
    }
    if (at('.') && digit_at(pos_ + 1)) {
      ++pos_;
      while (digit_at(pos_)) ++pos_;
    }
    if (at('e') || at('E')) {
      std::size_t p = pos_ + 1;
      if (p < t_.size() && (t_[p] == U'+' || t_[p] == U'-')) ++p;
      if (digit_at(p)) {
        pos_ = p;
        while (digit_at(pos_)) ++pos_;
      }
    }
    return true;
  }

  std::u32string_view t_;
  std::size_t pos_ = 0;
  std::vector<char> open_;
};

}  // namespace

bool json_loads_accepts(std::u32string_view text) { return Scanner(text).accepts(); }

}  // namespace qel::py
