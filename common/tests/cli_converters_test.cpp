/*
 * Checks the strict command-line converters. strict_integer and strict_real take only plain
 * decimal words and give nullopt for anything else. The range helpers build the out-of-range text,
 * and options added to a CLI::App through add_strict_integer_option and add_plain_flag turn loose
 * or out-of-range values into parse errors. Each table row runs under SCOPED_TRACE, so a failure
 * names its word.
 */
#include "common/cli_converters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qel {
namespace {

TEST(CliConverters, StrictIntegerTakesPlainDecimalsOnly) {
  struct Case {
    const char* word;
    std::optional<std::int64_t> value;
  };
  // The two ends of int64 are both taken, and one past INT64_MAX is refused. Hex, exponents, digit
  // separators, a leading space, a lone sign and doubled signs are all refused.
  const Case cases[] = {
      {"0", 0},
      {"-5", -5},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1_000", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(strict_integer(c.word), c.value);
  }
}

TEST(CliConverters, StrictRealTakesDecimalNumbersOnly) {
  struct Case {
    const char* word;
    std::optional<double> value;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  // Unlike integers, exponents, a leading point and inf or Infinity in any case are taken. A zero
  // mantissa stays 0 whatever its exponent, as with 0e999999.
  const Case cases[] = {
      {"0.023", 0.023}, {"1", 1.0},         {"-2.5", -2.5},         {"+3", 3.0},
      {"2e3", 2000.0},  {"0x10", std::nullopt}, {"cheap", std::nullopt}, {"", std::nullopt},
      {" 1", std::nullopt}, {"1.5x", std::nullopt}, {"+", std::nullopt},  {"1_0", std::nullopt},
      {"+-1", std::nullopt}, {"++1", std::nullopt}, {"+-inf", std::nullopt}, {"1e", std::nullopt},
      {".5", 0.5},      {"inf", kInf},      {"-Infinity", -kInf},    {"+INF", kInf},
      // Beyond the doubles: an infinity, or the smallest double of its sign.
      {"1e400", kInf},  {"-1e400", -kInf},  {"1E99999999999999999999", kInf},
      {"1e-400", kTiny}, {"-1e-400", -kTiny}, {"0.000000000000000000001e-350", kTiny}, {"-.1e-99999", -kTiny},
      {"1e-310", 1e-310}, {"0e999999", 0.0},  {"-0", -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(strict_real(c.word), c.value);
  }
  // signbit checks the sign of the result directly, not only through equality of the optional.
  EXPECT_TRUE(std::signbit(*strict_real("-1e-400")));
  // A 401-digit integer overflows to infinity from its length alone, with no exponent.
  EXPECT_EQ(strict_real("1" + std::string(400, '0')), kInf);
  // Four hundred zeros after the point underflow the same way, to the tiny number of its sign.
  EXPECT_EQ(strict_real("-0." + std::string(400, '0') + "1"), -kTiny);
}

// A value in its range is no problem; one outside says which range, at
// either end; NaN is outside every real range, and an infinity outside
// every range but any_real's.
TEST(CliConverters, RangesNameWhatAValueIsOutsideOf) {
  struct IntegerCase {
    std::int64_t value;
    IntegerRange range;
    std::string problem;
  };
  // at_least quotes one bound and from_to quotes both. A default IntegerRange admits even
  // INT64_MAX, and INT64_MIN is printed in full.
  const IntegerCase integers[] = {
      {0, at_least(0), ""},
      {-1, at_least(0), "-1 is out of range (at least 0)"},
      {65535, from_to(0, 65535), ""},
      {65536, from_to(0, 65535), "65536 is out of range (0 to 65535)"},
      {INT64_MIN, from_to(1, 2), "-9223372036854775808 is out of range (1 to 2)"},
      {INT64_MAX, IntegerRange{}, ""},
  };
  for (const auto& c : integers) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(out_of_range_text(c.value, c.range), c.problem);
  }
  struct RealCase {
    std::string word;
    RealRange range;
    std::string problem;
  };
  // A word that is no number gets the invalid float text instead of a range text. The range
  // any_real prints as -inf to inf.
  const RealCase reals[] = {
      {"0", real_at_least(0), ""},
      {"-0.5", real_at_least(0), "-0.5 is out of range (at least 0)"},
      {"0", real_more_than(0), "0 is out of range (more than 0)"},
      {"1e-300", real_more_than(0), ""},
      {"1e6", real_from_to(0, 1e6), ""},
      {"1000001", real_from_to(0, 1e6), "1000001 is out of range (0 to 1000000)"},
      {"0.25", real_from_to(0.5, 1.5), "0.25 is out of range (0.5 to 1.5)"},
      {"nan", finite_real(), "nan is out of range (a finite number)"},
      {"inf", real_at_least(0), "inf is out of range (at least 0)"},
      {"-inf", finite_real(), "-inf is out of range (a finite number)"},
      {"-1e308", finite_real(), ""},
      {"x", finite_real(), "invalid float value: 'x'"},
      {"-inf", any_real(), ""},
      {"+inf", any_real(), ""},
      {"-1e308", any_real(), ""},
      {"nan", any_real(), "nan is out of range (-inf to inf)"},
      {"-nan", any_real(), "-nan is out of range (-inf to inf)"},
      // A number beyond the doubles is judged as the infinity or the tiny
      // number it stands for, never refused as no number.
      {"1e400", finite_real(), "1e400 is out of range (a finite number)"},
      {"-1e400", real_at_least(0), "-1e400 is out of range (at least 0)"},
      {"1e400", any_real(), ""},
      {"-1e400", any_real(), ""},
      {"1e400", real_from_to(0, 1e6), "1e400 is out of range (0 to 1000000)"},
      {"1e-400", real_more_than(0), ""},
      {"-1e-400", real_at_least(0), "-1e-400 is out of range (at least 0)"},
      {"1e-400", real_from_to(0, 1e6), ""},
  };
  for (const auto& c : reals) {
    SCOPED_TRACE(c.word);
    // The problem text quotes the word as typed, so 1e400 stays 1e400 and is not shown as inf.
    EXPECT_EQ(strict_real_problem(c.word, c.range), c.problem);
  }
}

// Parses `words` (after the program name) with one integer option and one flag.
struct Parsed {
  // number holds the option's text as given; after two values it holds the last, as with -2 after
  // 7.
  bool usage_error = false;
  std::string number;
  bool flag = false;
  std::string message;
};

Parsed parse(std::vector<std::string> words) {
  CLI::App app;
  Parsed p;
  add_strict_integer_option(app, "--n", p.number, from_to(-5, 10));
  CLI::Option* flag = add_plain_flag(app, "--quoted");
  // CLI11's parse of a vector takes the arguments in reverse order, last word first.
  std::reverse(words.begin(), words.end());
  try {
    app.parse(words);
  } catch (const CLI::ParseError& e) {
    p.usage_error = true;
    p.message = e.what();
  }
  // The flag's count is read even after a parse error, so flag stays false only when --quoted was
  // not counted.
  p.flag = flag->count() > 0;
  return p;
}

TEST(CliConverters, OptionsRefuseLooseValues) {
  Parsed ok = parse({"--n", "7", "--n", "-2", "--quoted"});
  EXPECT_FALSE(ok.usage_error);
  EXPECT_EQ(ok.number, "-2");
  EXPECT_TRUE(ok.flag);

  Parsed hex = parse({"--n", "0x10"});
  EXPECT_TRUE(hex.usage_error);
  EXPECT_NE(hex.message.find("invalid int value: '0x10'"), std::string::npos) << hex.message;

  // Every value given is checked against the range, the last one kept.
  Parsed high = parse({"--n", "100", "--n", "7"});
  EXPECT_TRUE(high.usage_error);
  EXPECT_EQ(high.message, "--n: 100 is out of range (-5 to 10)");
  // The joined form keeps -6 from being read as an option name. The message is prefixed by the
  // option, as with 100 above.
  Parsed low = parse({"--n=-6"});
  EXPECT_TRUE(low.usage_error);
  EXPECT_EQ(low.message, "--n: -6 is out of range (-5 to 10)");

  // A plain flag takes no value, so even an explicit =false is a usage error.
  EXPECT_TRUE(parse({"--quoted=false"}).usage_error);
}

}  // namespace
}  // namespace qel
