#include "common/cli_converters.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qel {
namespace {

TEST(CliConverters, StrictIntegerTakesPlainDecimalsOnly) {
  struct Case {
    const char* word;
    std::optional<std::int64_t> value;
  };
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
  const Case cases[] = {
      {"0.023", 0.023}, {"1", 1.0},         {"-2.5", -2.5},         {"+3", 3.0},
      {"2e3", 2000.0},  {"0x10", std::nullopt}, {"cheap", std::nullopt}, {"", std::nullopt},
      {" 1", std::nullopt}, {"1.5x", std::nullopt}, {"+", std::nullopt},  {"1_0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(strict_real(c.word), c.value);
  }
  EXPECT_TRUE(std::isinf(*strict_real("inf")));
}

// Parses `words` (after the program name) with one integer option and one flag.
struct Parsed {
  bool usage_error = false;
  std::string number;
  bool flag = false;
  std::string message;
};

Parsed parse(std::vector<std::string> words) {
  CLI::App app;
  Parsed p;
  add_strict_integer_option(app, "--n", p.number);
  CLI::Option* flag = add_plain_flag(app, "--quoted");
  std::reverse(words.begin(), words.end());
  try {
    app.parse(words);
  } catch (const CLI::ParseError& e) {
    p.usage_error = true;
    p.message = e.what();
  }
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

  EXPECT_TRUE(parse({"--quoted=false"}).usage_error);
}

}  // namespace
}  // namespace qel
