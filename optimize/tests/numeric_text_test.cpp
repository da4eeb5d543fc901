/*
 * Tests the text and suffix-based readers. parse_numeric_text reads each field as a float,
 * truncates it toward zero and skips comments and blank lines; it also requires every line to keep
 * the same number of fields and reports each failure with a line and field position.
 * column_as_text writes one decimal per line. _load parses files only when the suffix is exactly
 * lowercase .csv or .txt and otherwise reads the file's bytes as unsigned values.
 */
#include "optimize/numeric_text.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "optimize/column_input.h"
#include "tests/support/scratch_dir.h"

namespace qel::optimize {
namespace {

TEST(NumericText, ParsesLikeACommaSeparatedNumberReader) {
  struct Case {
    std::string text;
    Column expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"42", {42}},
      {"1,2,3\n4,5,6\n", {1, 2, 3, 4, 5, 6}},
      {" 1 , 2\t,3 # trailing comment\n\n#x\n4,5,6", {1, 2, 3, 4, 5, 6}},
      {"2.9\n-2.9\n+7\n.5\n5.\n1e3\n-0\n", {2, -2, 7, 0, 5, 1000, 0}},
      {"9007199254740993\n", {9007199254740992}},  // 2^53 + 1 is read as the nearest double
      {"1\r\n2\r3\n", {1, 2, 3}},
      {"1e-400\n", {0}},
  };
  // Lone carriage returns also end a line. An underflowing exponent such as 1e-400 reads as 0.
  for (const auto& c : cases) EXPECT_EQ(parse_numeric_text(c.text), c.expected) << c.text;
}

TEST(NumericText, RefusesWhatIsNotANumberOrChangesShape) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"1,2\n3\n", "the number of fields changed from 2 to 1 at line 2"},
      {"1,,2\n", "could not convert string '' to a number at line 1, field 2"},
      {"# c\n1\nabc\n", "could not convert string 'abc' to a number at line 3, field 1"},
      {"0x10\n", "could not convert string '0x10' to a number at line 1, field 1"},
      {"1 2\n", "could not convert string '1 2' to a number at line 1, field 1"},
      {"nan\n", "cannot convert float NaN to integer"},
  };
  // A case that does not throw is a failure, and a case that throws must give exactly the listed
  // message.
  for (const auto& c : cases) {
    try {
      parse_numeric_text(c.text);
      ADD_FAILURE() << c.text;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Infinity and values beyond int64 throw NumericOverflow, not InvalidValue.
  EXPECT_THROW(parse_numeric_text("inf\n"), NumericOverflow);
  EXPECT_THROW(parse_numeric_text("1e19\n"), NumericOverflow);
}

TEST(NumericText, WritesOneDecimalPerLine) {
  EXPECT_EQ(column_as_text({}), "");
  EXPECT_EQ(column_as_text(Column{0, -5, std::numeric_limits<std::int64_t>::min()}), "0\n-5\n-9223372036854775808\n");
}

TEST(ColumnInput, TheSuffixDecidesAndIsCompareExactly) {
  testing_support::ScratchDir dir;
  EXPECT_EQ(_load(dir.write("a.csv", "1,2\n")), (Column{1, 2}));
  EXPECT_EQ(_load(dir.write("a.txt", "3\n")), Column{3});
  // An uppercase suffix is not recognised, so the text's bytes come back one by one.
  EXPECT_EQ(_load(dir.write("data.CSV", "1,2")), (Column{'1', ',', '2'}));  // raw bytes
  EXPECT_EQ(_load(dir.write("DATA.NPY", "\x93NU")), (Column{0x93, 'N', 'U'}));
  EXPECT_EQ(_load(dir.write("raw.bin", std::string("\x00\xff", 2))), (Column{0, 255}));
  // A missing recognised file throws OSError instead of giving an empty column.
  EXPECT_THROW(_load(dir.file("missing.csv")), OSError);
}

}  // namespace
}  // namespace qel::optimize
