// Typed columns and cell shapes: every cell comes back byte for byte whatever
// it holds, columns are modeled by what they hold, and damaged streams are
// refused with QELError.
#include <gtest/gtest.h>

#include <charconv>
#include <random>

#include "common/errors.h"
#include "common/task_pool.h"
#include "core/cell_shape.h"
#include "core/typed_columns.h"

namespace qel {
namespace {

// Edge cases every codec must return byte for byte: negative zeros, leading zeros, exponents and
// stray signs, values at and just past 18 digits, quotes, invalid UTF-8, an embedded NUL, line
// breaks and very long cells. The vector is built once and returned by reference.
const std::vector<std::string>& tricky_cells() {
  static const std::vector<std::string> cells = {
      "", "0", "-0", "-0.0", "-0.5", "007", "00", "1e5", "1E-05", "+3", "1.", ".5", "1.50", "3.14159", "-", "--5",
      "-5-", "a-5", "1.2.3.4", "192.168.001.010", "2013-01-01T10:00:00Z", "999999999999999999",
      "-999999999999999999", "1000000000000000000", "1234567890123456789012345", "0.12345678901234567890",
      "000000000000000000000001", "-000000000000000000001", "\"quoted\"", "\"", "\"\"", "\"1,5\"",
      "caf\xc3", "\xff\xfe", std::string("a\0b", 3), "line\nbreak", "cr\r", std::string(5000, '9'),
      std::string(70000, 'x')};
  return cells;
}

TEST(CellShape, EveryCellRendersBackAndNumbersAreTakenOut) {
  // Rendering the parse of any cell must rebuild it exactly, whether or not numbers were taken out
  // of it.
  for (const std::string& cell : tricky_cells()) EXPECT_EQ(render_cell(parse_cell(cell)), cell) << cell;

  // The date yields six numbers (2013, 01, 05, 10, 00, 00). The day is value 5 written two wide.
  // Its literals before each number are "", "-", "-", "T", so index 3 is the "T" that survives a
  // round trip through the shape key.
  ParsedCell date = parse_cell("2013-01-05T10:00:00Z");
  ASSERT_EQ(date.numbers.size(), 6u);
  EXPECT_EQ(date.numbers[2].value, 5);
  EXPECT_EQ(date.numbers[2].width, 2);
  EXPECT_EQ(parse_shape_key(shape_key(date), "key").literals[3], "T");

  // The sign and all digits go into one value with scale 4, so "-93.0250" becomes -930250 and the
  // trailing zero is kept by the scale; nothing is left as literal text on either side.
  ParsedCell decimal = parse_cell("-93.0250");
  ASSERT_EQ(decimal.numbers.size(), 1u);
  EXPECT_EQ(decimal.numbers[0].value, -930250);
  EXPECT_EQ(decimal.numbers[0].scale, 4);
  EXPECT_EQ(decimal.literals, (std::vector<std::string_view>{"", ""}));
  // "-0" has no sign to carry: its '-' stays text.
  EXPECT_EQ(parse_cell("-0").literals[0], "-");

  // A key that does not parse as a shape is refused with QELError.
  EXPECT_THROW(parse_shape_key("\x02\x00", "key"), QELError);
}

// Columns of `table` (column-major) written row by row and read back row by
// row, as the codecs do.
StreamMap write_columns(const std::vector<std::vector<std::string>>& table) {
  // The row count is the longest column's length; a shorter column is skipped once it runs out, so
  // columns of different lengths are written in the same interleaved order the reader is asked for
  // them.
  TypedColumnsWriter w;
  std::size_t rows = 0;
  for (const auto& column : table) rows = std::max(rows, column.size());
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < table.size(); ++c)
      if (r < table[c].size()) w.add(c, table[c][r]);
  StreamMap streams;
  w.finish(streams, "t.");
  return streams;
}

void expect_columns(const StreamMap& streams, const std::vector<std::vector<std::string>>& table) {
  // The reader is asked for cells in the same row-by-row order; expect_consumed then proves no
  // cell or shape id was left unread.
  TypedColumnsReader reader(streams, "t.");
  ASSERT_EQ(reader.columns(), table.size());
  std::size_t rows = 0;
  for (const auto& column : table) rows = std::max(rows, column.size());
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < table.size(); ++c)
      if (r < table[c].size()) {
        ASSERT_EQ(reader.next(c), table[c][r]) << "column " << c << " row " << r;
      }
  reader.expect_consumed();
}

// A single-precision float printed with a fixed number of decimals, as
// programs exporting float columns write them ("1438.359985").
std::string printed_float(float f, int decimals) {
  char buf[64];
  // The result holds exactly the digits to_chars wrote, up to r.ptr, with no terminator; 64 bytes
  // is room enough for any float at the decimals used here.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::vector<std::vector<std::string>> sample_table() {
  std::vector<std::string> ids, dates, prices, kinds, numeric_but_one, padded, mixed, quoted, floats;
  // 300 rows. Ids step by 3. Prices mix integers (every seventh row) with one or two fraction
  // digits. One cell at row 150 breaks an otherwise numeric column. Every fifth padded cell has a
  // leading zero. Quoted cells hold a comma. Row 200 has seven decimals, so the float column
  // cannot be read entirely as floats printed at 6 decimals.
  for (int i = 0; i < 300; ++i) {
    ids.push_back(std::to_string(100000 + 3 * i));
    char date[32];
    std::snprintf(date, sizeof date, "2024-%02d-%02d %02d:%02d:00", 1 + i / 28 % 12, 1 + i % 28, i % 24, i % 60);
    dates.push_back(date);
    prices.push_back(i % 7 == 0 ? std::to_string(i) : std::to_string(i) + "." + std::to_string(i % 10) +
                                                          (i % 3 ? "5" : ""));
    kinds.push_back(i % 3 == 0 ? "Dog" : (i % 3 == 1 ? "Cat" : ""));
    numeric_but_one.push_back(i == 150 ? "n/a" : std::to_string(i * i - 400));
    padded.push_back(i % 5 == 0 ? "0" + std::to_string(i % 10) : std::to_string(i));
    mixed.push_back(tricky_cells()[static_cast<std::size_t>(i) % tricky_cells().size()]);
    quoted.push_back(i % 2 ? "\"Smith, J" + std::to_string(i % 4) + "\"" : "plain");
    floats.push_back(i == 200 ? "1438.3600000" : printed_float(1400.0f - static_cast<float>(i) * 1.37f, 6));
  }
  // An empty column and a column of two empty cells also have to survive.
  return {ids, dates, prices, kinds, numeric_but_one, padded, mixed, quoted, floats, tricky_cells(), {}, {"", ""}};
}

TEST(TypedColumns, RoundTripWhateverTheColumnsHold) {
  auto table = sample_table();
  expect_columns(write_columns(table), table);
  // Every tricky cell alone in a column of its own, and repeated.
  for (const std::string& cell : tricky_cells()) {
    std::vector<std::vector<std::string>> one = {{cell}, {cell, cell, cell}};
    expect_columns(write_columns(one), one);
  }
  // The fixed seed keeps the random tables the same on every run. Each cell has an even chance of
  // being a tricky cell or a one-decimal number such as "4.7".
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(tricky_cells().size()) - 1), digit(0, 9);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::vector<std::string>> random(3);
    for (auto& column : random)
      for (int r = 0; r < 40; ++r)
        column.push_back(digit(rng) < 5 ? tricky_cells()[static_cast<std::size_t>(pick(rng))]
                                        : std::to_string(digit(rng)) + "." + std::to_string(digit(rng)));
    expect_columns(write_columns(random), random);
  }
}

// The same table is written on a pool of one thread and of four; the stream names and bytes must
// match entry by entry.
TEST(TypedColumns, StreamsDoNotDependOnTheThreadCount) {
  auto table = sample_table();
  std::vector<StreamMap::Entry> serial, parallel;
  {
    TaskPool one(1);
    // Inside this scope the shared pool is the one given here.
    TaskPool::SharedOverride use(one);
    serial = write_columns(table).entries();
  }
  {
    TaskPool four(4);
    TaskPool::SharedOverride use(four);
    parallel = write_columns(table).entries();
  }
  EXPECT_EQ(serial, parallel);
}

TEST(TypedColumns, ModelsColumnsByWhatTheyHold) {
  std::vector<std::string> dates, kinds;
  const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta", "epsilon"};
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    // 2000 cells that differ only in their seconds, always written two wide.
    dates.push_back("2024-01-01T00:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "Z");
    kinds.push_back(names[rng() % names.size()]);
  }
  StreamMap dates_only = write_columns({dates});
  EXPECT_FALSE(dates_only.contains("t.text"));  // numbers in binary, the shape once
  EXPECT_TRUE(dates_only.contains("t.nums"));
  std::vector<std::string> floats;
  for (int i = 0; i < 2000; ++i) floats.push_back(printed_float(1400.0f + static_cast<float>(i % 97) * 0.25f - static_cast<float>(i) * 0.37f, 6));
  StreamMap floats_only = write_columns({floats});
  EXPECT_FALSE(floats_only.contains("t.text"));
  // At most two bytes per value for six-decimal printed floats.
  EXPECT_LE(floats_only.get_or_empty("t.nums").size(), 2000u * 2);  // the float's digits, not the printed noise
  expect_columns(floats_only, {floats});
  StreamMap kinds_only = write_columns({kinds});
  // Five names picked at random over 2000 cells become a dictionary of whole cells.
  EXPECT_FALSE(kinds_only.contains("t.text"));  // an enumeration: ids and the two values
  EXPECT_NE(kinds_only.get_or_empty("t.dict").find("alpha"), std::string::npos);
  std::vector<std::string> paths;
  // The paths come in sorted order (the second letter runs fastest), so consecutive paths share
  // most of their start.
  for (int i = 0; i < 400; ++i)
    paths.push_back("/usr/share/doc/package-" + std::string(1, static_cast<char>('a' + i / 26 % 26)) +
                    std::string(1, static_cast<char>('a' + i % 26)) + "/changelog.Debian.gz");
  StreamMap sorted_paths = write_columns({paths});
  EXPECT_TRUE(sorted_paths.contains("t.shared"));  // each path stored as what it adds to the previous one
  EXPECT_LT(sorted_paths.get_or_empty("t.text").size(), 400u * 25);
  expect_columns(sorted_paths, {paths});
  // Three cells with no repeated shape stay plain text, each ended by a newline.
  StreamMap unique = write_columns({{"free text one", "another", "third"}});
  EXPECT_EQ(unique.get_or_empty("t.text"), "free text one\nanother\nthird\n");
}

TEST(TypedColumns, DamagedStreamsAreRefusedWithQELError) {
  StreamMap good = write_columns(sample_table());
  // Only QELError is caught: any other exception or a crash fails the test. At most 1000 cells per
  // column are read, to bound the time each damaged copy takes.
  auto attempt = [&](const StreamMap& s) {
    try {
      TypedColumnsReader reader(s, "t.");
      for (std::size_t c = 0; c < reader.columns(); ++c)
        for (std::uint64_t i = 0; i < reader.cells(c) && i < 1000; ++i) reader.next(c);
      reader.expect_consumed();
    } catch (const QELError&) {
    }
  };
  // For each stream, about 50 positions spread over it: a copy cut short there, and copies with
  // the byte there set to 0x00, 0x7f, 0x80 or 0xff.
  for (const auto& [name, bytes] : good) {
    std::size_t step = bytes.size() / 50 + 1;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      StreamMap cut = good;
      cut.set(name, bytes.substr(0, at));
      attempt(cut);
      for (unsigned char v : {0x00, 0x7f, 0x80, 0xff}) {
        StreamMap changed = good;
        std::string b = bytes;
        b[at] = static_cast<char>(v);
        changed.set(name, b);
        attempt(changed);
      }
    }
  }
  StreamMap huge = good;
  // A hand-built cols stream that the constructor must refuse before reading any cell.
  huge.set("t.cols", std::string("\x01\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x01", 11) + std::string(6, '\0') + "\x01");
  EXPECT_THROW(TypedColumnsReader(huge, "t."), QELError);
  // A read past a column's cells is refused, as are cells left unread.
  StreamMap two = write_columns({{"a", "b"}});
  TypedColumnsReader reader(two, "t.");
  EXPECT_EQ(reader.next(0), "a");
  EXPECT_THROW(reader.expect_consumed(), QELError);
  EXPECT_EQ(reader.next(0), "b");
  EXPECT_THROW(reader.next(0), QELError);
  EXPECT_THROW(reader.next(1), QELError);
}

}  // namespace
}  // namespace qel
