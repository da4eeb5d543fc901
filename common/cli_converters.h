// Strict converters for command lines parsed with CLI11, shared by every
// qel program so that "0x10", "1e3", "1_000" or "--flag=false" mean the same
// (a usage error) everywhere, and the one way those programs end a parse.
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// A plain decimal integer ("-5" and "+5" included) that fits 64 bits; any
// other text (hexadecimal, exponents, separators, spaces, empty) is nothing.
inline std::optional<std::int64_t> strict_integer(const std::string& word) {
  std::size_t start = (!word.empty() && (word[0] == '-' || word[0] == '+')) ? 1 : 0;
  if (start == word.size()) return std::nullopt;
  for (std::size_t i = start; i < word.size(); ++i)
    if (word[i] < '0' || word[i] > '9') return std::nullopt;
  std::int64_t value = 0;
  const char* first = word.data() + (word[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(first, word.data() + word.size(), value);
  if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
  return value;
}

// The values a numeric option may take, both ends included. Every numeric
// option states its range where it is declared, so a value its meaning has
// no place for (a negative count, a port past 65535, mebibytes whose bytes
// overflow) is a usage error of the parse, never a run that goes on with it.
struct IntegerRange {
  std::int64_t least = std::numeric_limits<std::int64_t>::min();
  std::int64_t most = std::numeric_limits<std::int64_t>::max();
};
inline IntegerRange any_integer() { return {}; }
inline IntegerRange at_least(std::int64_t least) { return {least, std::numeric_limits<std::int64_t>::max()}; }
inline IntegerRange from_to(std::int64_t least, std::int64_t most) { return {least, most}; }

// The range as the usage error names it: "at least 0", "0 to 65535".
inline std::string range_text(const IntegerRange& range) {
  if (range.most == std::numeric_limits<std::int64_t>::max()) return "at least " + std::to_string(range.least);
  return std::to_string(range.least) + " to " + std::to_string(range.most);
}

// Empty when `value` lies in `range`; else the usage error's text for it,
// "-2 is out of range (at least 0)".
inline std::string out_of_range_text(std::int64_t value, const IntegerRange& range) {
  if (value >= range.least && value <= range.most) return "";
  return std::to_string(value) + " is out of range (" + range_text(range) + ")";
}

// CLI11 check refusing what strict_integer refuses, with the usage message
// "invalid int value: 'WORD'", and a value outside `range`.
inline CLI::Validator strict_integer_validator(IntegerRange range) {
  return CLI::Validator(
      [range](std::string& word) -> std::string {
        const std::optional<std::int64_t> value = strict_integer(word);
        if (!value) return "invalid int value: '" + word + "'";
        return out_of_range_text(*value, range);
      },
      "", "strict decimal integer");
}

// An integer option kept as its text in `storage` (convert with
// strict_integer after parsing); given twice, the last value counts, and every
// value is checked, against `range` too.
inline CLI::Option* add_strict_integer_option(CLI::App& app, const std::string& name, std::string& storage,
                                              IntegerRange range, const std::string& help = "") {
  return app.add_option(name, storage, help)
      ->check(strict_integer_validator(range))
      ->type_name("INT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The double standing for a decimal `text` (an optional "-", digits with an
// optional point and exponent) whose value lies beyond the doubles: the
// infinity of its sign when it is too large for one, the smallest double of
// its sign when it is too small (it is no zero: it stays on the side of 0 it
// was written on, where every range compares it).
inline double beyond_the_doubles(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // The power of ten of the first significant digit: what the digits before
  // the point say, and the exponent (saturated far beyond any double's).
  long long power = 0;
  std::size_t i = 0, whole = 0, zeros_after_point = 0;
  bool significant = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    significant = significant || text[i] != '0';
    if (significant) ++whole;
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (!significant && i < text.size() && text[i] == '0') ++zeros_after_point, ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  power = whole > 0 ? static_cast<long long>(whole) - 1 : -static_cast<long long>(zeros_after_point) - 1;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool exponent_negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    long long exponent = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    power += exponent_negative ? -exponent : exponent;
  }
  const double magnitude =
      power >= 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::denorm_min();
  return negative ? -magnitude : magnitude;
}

// A decimal real number: digits with an optional sign, point and exponent
// ("0.023", "-1", "2e3", ".5"), or inf, infinity or nan (any case); anything
// else (empty, spaces, hexadecimal, two signs, trailing text) is nothing.
// Every spelling is read by one rule, the nearest double, except that a
// number beyond the doubles is not refused: past the largest it is the
// infinity of its sign ("1e400" is inf, so it means what "inf" means where
// an option gives that a meaning, and is out of range where inf is), and
// below the smallest (but no zero) it is the smallest double of its sign
// ("1e-400" is more than 0, "-1e-400" less than 0).
inline std::optional<double> strict_real(const std::string& word) {
  double value = 0;
  const char* first = word.data() + (!word.empty() && word[0] == '+' ? 1 : 0);
  const char* last = word.data() + word.size();
  if (first == last || (first != word.data() && (*first == '-' || *first == '+'))) return std::nullopt;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return beyond_the_doubles(std::string_view(first, last - first));
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// The values a real-number option may take: from `least` (itself excluded
// when `least_excluded`) to `most`. NaN is never in range, and an infinity
// only when it is itself a bound (any_real).
struct RealRange {
  double least = std::numeric_limits<double>::lowest();
  double most = std::numeric_limits<double>::max();
  bool least_excluded = false;
};
inline RealRange real_at_least(double least) { return {least, std::numeric_limits<double>::max(), false}; }
inline RealRange real_more_than(double least) { return {least, std::numeric_limits<double>::max(), true}; }
inline RealRange real_from_to(double least, double most) { return {least, most, false}; }
// Any finite number.
inline RealRange finite_real() { return {}; }
// Any number, -inf and inf included: only NaN is out of range.
inline RealRange any_real() {
  return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), false};
}

// Empty when `value` lies in `range`; else "-1 is out of range (at least 0)"
// with the value as it was written.
inline std::string out_of_range_text(const std::string& word, double value, const RealRange& range) {
  const bool above_least = range.least_excluded ? value > range.least : value >= range.least;
  const bool bound_itself = value == range.least || value == range.most;
  if ((std::isfinite(value) || bound_itself) && above_least && value <= range.most) return "";
  auto shown = [](double bound) {
    if (bound == std::trunc(bound) && std::fabs(bound) < 1e15) return std::to_string(static_cast<long long>(bound));
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, bound).ptr;
    return std::string(text, end);
  };
  std::string wanted;
  const bool bounded_above = range.most != std::numeric_limits<double>::max();
  if (range.least == std::numeric_limits<double>::lowest() && !bounded_above) wanted = "a finite number";
  else if (!bounded_above) wanted = (range.least_excluded ? "more than " : "at least ") + shown(range.least);
  else wanted = shown(range.least) + " to " + shown(range.most);
  return word + " is out of range (" + wanted + ")";
}

// Empty when `word` is a strict_real in `range`; else the usage error's
// text, "invalid float value: 'WORD'" or out_of_range_text's.
inline std::string strict_real_problem(const std::string& word, const RealRange& range) {
  const std::optional<double> value = strict_real(word);
  if (!value) return "invalid float value: '" + word + "'";
  return out_of_range_text(word, *value, range);
}

// A real-number option kept as its text (convert with strict_real after
// parsing); the usage message is strict_real_problem's.
inline CLI::Option* add_strict_real_option(CLI::App& app, const std::string& name, std::string& storage,
                                           RealRange range, const std::string& help = "") {
  return app.add_option(name, storage, help)
      ->check(
          CLI::Validator([range](std::string& word) { return strict_real_problem(word, range); }, "", "decimal number"))
      ->type_name("FLOAT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// A flag that takes no value: "--quoted=false" is a usage error, never a
// quiet "true".
inline CLI::Option* add_plain_flag(CLI::App& app, const std::string& name, const std::string& help = "") {
  return app.add_flag(name, help)->disable_flag_override();
}

// What a usage error prints on standard error: the usage line of the command
// whose words were being read when the parse failed (a subcommand's own,
// named after the program, when one had begun) and the error line naming it:
//   Usage: delta-qel rehydrate [OPTIONS] table
//   delta-qel rehydrate: error: The following argument was not expected: --dry-run
// A word where a subcommand was expected is named in the error line ("unknown
// command 'bogus' (choose from create, list)") rather than CLI11's "A
// subcommand is required", which reads as if nothing had been typed.
inline std::string usage_error_text(const CLI::App& app, const std::string& message) {
  const CLI::App* command = &app;
  std::string name = app.get_name();
  while (!command->get_subcommands().empty()) {
    command = command->get_subcommands().back();
    name += " " + command->get_name();
  }
  std::string error = message;
  const auto choices = command->get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
  const auto leftover = command->remaining();
  if (!choices.empty() && !leftover.empty() && leftover.front().rfind('-', 0) != 0) {
    error = "unknown command '" + leftover.front() + "' (choose from ";
    for (std::size_t i = 0; i < choices.size(); ++i) error += (i ? ", " : "") + choices[i]->get_name();
    error += ")";
  }
  return CLI::Formatter().make_usage(command, name) + name + ": error: " + error + "\n";
}

// Parses `args` (in the reversed order App::parse takes a vector in). When
// the parse ends the program, the exit status is returned: 0 after help
// (CLI11's text on standard output; run_top_level makes it 1 when standard
// output refused it), 2 for a usage error (the usage and error lines of
// usage_error_text on standard error).
inline std::optional<int> parse_or_exit_status(CLI::App& app, std::vector<std::string>& args) {
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) { return usage_error_text(*failed, e.what()); });
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, std::cout, std::cerr);
    std::cout.flush();
    return code == 0 ? 0 : 2;
  }
  return std::nullopt;
}

}  // namespace qel
