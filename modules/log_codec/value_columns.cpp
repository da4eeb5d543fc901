// Value columns of the template engine (see value_columns.h).
#include "modules/log_codec/value_columns.h"

#include <unordered_map>

#include "common/errors.h"
#include "core/component.h"
#include "core/varint.h"

namespace qel {
namespace {

enum Mode : std::uint8_t { TEXT = 0, DICTIONARY = 1, INTEGER_DELTA = 2, INTEGER = 3 };
// Columns shorter than this are not worth a trial.
constexpr std::size_t TRIAL_VALUES_MIN = 16;
constexpr std::int64_t INTEGER_LIMIT = 1000000000000000000LL;  // 10^18

// A value written exactly as its integer prints: no sign on zero, no
// leading zero, at most 18 digits.
bool canonical_integer(std::string_view v, std::int64_t& out) {
  bool negative = !v.empty() && v[0] == '-';
  std::string_view digits = v.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && (digits.size() > 1 || negative))) return false;
  std::int64_t x = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  out = negative ? -x : x;
  return true;
}

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::uint64_t zigzag(std::int64_t v) { return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63); }

}  // namespace

std::string text_form(const std::vector<std::string_view>& values) {
  std::string out(1, static_cast<char>(TEXT));
  for (std::string_view v : values) {
    out += v;
    out += '\n';
  }
  return out;
}

// Integers as zigzag varints of the values or of their differences,
// whichever takes fewer bytes; empty when a value is not a canonical integer.
namespace {
std::string integer_form(const std::vector<std::string_view>& values) {
  std::vector<std::int64_t> ints(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!canonical_integer(values[i], ints[i])) return {};
  std::size_t plain = 0, delta = 0;
  std::int64_t previous = 0;
  for (std::int64_t v : ints) {
    plain += varint_size(zigzag(v));
    delta += varint_size(zigzag(v - previous));
    previous = v;
  }
  const bool use_delta = delta < plain;
  std::string out(1, static_cast<char>(use_delta ? INTEGER_DELTA : INTEGER));
  previous = 0;
  for (std::int64_t v : ints) {
    append_signed_varint(out, use_delta ? v - previous : v);
    previous = v;
  }
  return out;
}

// The distinct values once, in order of first use, then each value's index;
// empty when no value repeats.
std::string dictionary_form(const std::vector<std::string_view>& values) {
  std::unordered_map<std::string_view, std::uint64_t> ids;
  std::vector<std::string_view> order;
  std::string indexes;
  for (std::string_view v : values) {
    auto [it, added] = ids.try_emplace(v, order.size());
    if (added) order.push_back(v);
    append_varint(indexes, it->second);
  }
  if (order.size() == values.size()) return {};
  std::string out(1, static_cast<char>(DICTIONARY));
  append_varint(out, order.size());
  for (std::string_view v : order) {
    out += v;
    out += '\n';
  }
  return out + indexes;
}

}  // namespace

std::string encode_value_column(const std::vector<std::string_view>& values) {
  std::string best = text_form(values);
  if (values.size() < TRIAL_VALUES_MIN) return best;
  // Which form the back-end codes smallest depends on how the values repeat
  // and in what order: a quick trial of each decides.
  std::size_t best_size = framework::compress_stream(best, TRIAL_PRESET).size();
  for (std::string candidate : {integer_form(values), dictionary_form(values)}) {
    if (candidate.empty()) continue;
    std::size_t size = framework::compress_stream(candidate, TRIAL_PRESET).size();
    if (size < best_size) {
      best = std::move(candidate);
      best_size = size;
    }
  }
  return best;
}

ValueColumnReader::ValueColumnReader(std::string_view coded) : rest_(coded) {
  if (rest_.empty()) throw QELError("corrupt 'columns' section: empty column");
  mode_ = static_cast<std::uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  if (mode_ > INTEGER) throw QELError("corrupt 'columns' section: unknown column mode");
  if (mode_ == DICTIONARY) {
    ByteReader r(rest_, "columns");
    std::uint64_t count = r.count(1);
    rest_.remove_prefix(r.position());
    for (std::uint64_t i = 0; i < count; ++i) dictionary_.push_back(take_line());
  }
}

std::string_view ValueColumnReader::take_line() {
  std::size_t nl = rest_.find('\n');
  if (nl == std::string_view::npos) throw QELError("corrupt 'columns' section: unexpected end of a column");
  std::string_view v = rest_.substr(0, nl);
  rest_.remove_prefix(nl + 1);
  return v;
}

void ValueColumnReader::next(std::string& out) {
  if (mode_ == TEXT) {
    out.append(take_line());
    return;
  }
  ByteReader r(rest_, "columns");
  if (mode_ == DICTIONARY) {
    std::uint64_t id = r.varint();
    if (id >= dictionary_.size()) r.fail("dictionary index out of range");
    out.append(dictionary_[id]);
  } else {
    std::int64_t v = r.signed_varint();
    if (mode_ == INTEGER_DELTA && __builtin_add_overflow(previous_, v, &v)) r.fail("integer out of range");
    if (v <= -INTEGER_LIMIT || v >= INTEGER_LIMIT) r.fail("integer out of range");
    previous_ = v;
    out.append(std::to_string(v));
  }
  rest_.remove_prefix(r.position());
}

void ValueColumnReader::expect_end() const {
  if (!rest_.empty()) throw QELError("corrupt 'columns' section: unexpected trailing bytes");
}

}  // namespace qel
