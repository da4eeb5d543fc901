// to_qel then from_qel_table on tables written by Arrow (Parquet and ORC):
// every mapped type comes back equal (time-zone timestamps with their zone),
// each documented loss of the typed read-back holds on a fixture of its own,
// and a type the read cannot restore is refused.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "container/compress.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/schema_sidecar.h"
#include "readers/qel_reader.h"
#include "tests/support/arrow_tables.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ColumnSpec;
using testing_support::make_table;
using testing_support::ScratchDir;
using testing_support::write_orc;
using testing_support::write_parquet;

// Every type the sidecar maps back, the four timestamp units included; the
// last row is null in every column but the texts.
std::vector<ColumnSpec> all_mapped_types() {
  return {
      {"i8", arrow::int8(), "[-128, 0, 127, null]"},
      {"i16", arrow::int16(), "[-32768, 1, 32767, null]"},
      {"i32", arrow::int32(), "[-2147483648, 2, 2147483647, null]"},
      {"i64", arrow::int64(), "[-9223372036854775808, 3, 9223372036854775807, null]"},
      {"u8", arrow::uint8(), "[0, 1, 255, null]"},
      {"u16", arrow::uint16(), "[0, 1, 65535, null]"},
      {"u32", arrow::uint32(), "[0, 1, 4294967295, null]"},
      {"u64", arrow::uint64(), "[0, 1, 18446744073709551615, null]"},
      {"f32", arrow::float32(), "[0.1, -1.5e-30, 3.4028234e38, null]"},
      {"f64", arrow::float64(), "[0.1, -2.2250738585072014e-308, 1.7976931348623157e308, null]"},
      {"f16", arrow::float16(), "[1.5, -2.25, 65504, null]"},
      {"s", arrow::utf8(), R"(["plain", "comma, \"quoted\" 'single'", "unicode \u00e9 \u6f22 \ud83d\ude00", ""])"},
      {"ls", arrow::large_utf8(), R"(["a", "", "b,c", "tab\there"])"},
      {"b", arrow::boolean(), "[true, false, true, null]"},
      {"d32", arrow::date32(), "[0, 19723, -1, null]"},
      {"d64", arrow::date64(), "[0, 1704067200000, -86400000, null]"},
      {"ts_s", arrow::timestamp(arrow::TimeUnit::SECOND),
       R"(["1970-01-01 00:00:00", "2024-02-29 12:34:56", "1900-01-01 00:00:01", null])"},
      {"ts_ms", arrow::timestamp(arrow::TimeUnit::MILLI),
       R"(["1970-01-01 00:00:00.001", "2024-02-29 12:34:56.789", "1969-12-31 23:59:59.999", null])"},
      {"ts_us", arrow::timestamp(arrow::TimeUnit::MICRO),
       R"(["1970-01-01 00:00:00.000001", "2024-02-29 12:34:56.789012", "2262-04-11 23:47:16.854775", null])"},
      {"ts_ns", arrow::timestamp(arrow::TimeUnit::NANO),
       R"(["1970-01-01 00:00:00.000000001", "2024-02-29 12:34:56.789012345", "1969-12-31 23:59:59.999999999", null])"},
  };
}

class TypedRoundTrip : public ::testing::Test {
 protected:
  ScratchDir dir;

  // Writes `table` as NAME (Parquet, or ORC by extension), converts it and
  // reads it back typed; returns (source table as Arrow reads it, result).
  std::pair<std::shared_ptr<arrow::Table>, std::shared_ptr<arrow::Table>> round_trip(
      const std::shared_ptr<arrow::Table>& table, const std::string& name = "t.parquet") {
    const std::string src = dir.file(name);
    if (name.size() > 4 && name.substr(name.size() - 4) == ".orc") write_orc(*table, src);
    else write_parquet(*table, src);
    ToQelResult r = to_qel(src, dir.file("t.qel"));
    EXPECT_EQ(r.rows, table->num_rows());
    return {read_table(src), from_qel_table(dir.file("t.qel"))};
  }
};

::testing::AssertionResult tables_equal(const arrow::Table& expected, const arrow::Table& actual) {
  if (actual.Equals(expected, /*check_metadata=*/false)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected:\n"
                                       << expected.ToString() << "\nactual:\n"
                                       << actual.ToString();
}

TEST_F(TypedRoundTrip, EveryMappedTypeComesBackEqualFromParquet) {
  auto [source, back] = round_trip(make_table(all_mapped_types()));
  // Parquet keeps every mapped type but two: date64 reads back as date32 and
  // second timestamps as milliseconds.
  EXPECT_EQ(source->GetColumnByName("d64")->type()->ToString(), "date32[day]");
  EXPECT_EQ(source->GetColumnByName("ts_s")->type()->ToString(), "timestamp[ms]");
  EXPECT_EQ(source->num_columns(), 20);
  EXPECT_TRUE(tables_equal(*source, *back));
}

TEST_F(TypedRoundTrip, EveryMappedTypeComesBackEqualFromATableInMemory) {
  // The two types no table file hands over, through the same container path.
  auto table = make_table(all_mapped_types());
  write_table_container(table, dir.file("m.qel"), std::nullopt, {});
  EXPECT_TRUE(tables_equal(*table, *from_qel_table(dir.file("m.qel"))));
}

TEST_F(TypedRoundTrip, OrcSourceComesBackEqual) {
  std::vector<ColumnSpec> orc_types;
  for (const auto& c : all_mapped_types())  // ORC has no unsigned, half-float or date64 columns
    if (c.name[0] != 'u' && c.name != "f16" && c.name != "d64" && c.name.rfind("ts_", 0) != 0) orc_types.push_back(c);
  orc_types.push_back({"ts", arrow::timestamp(arrow::TimeUnit::NANO),
                       R"(["1970-01-01 00:00:00.000000001", "2024-02-29 12:34:56.789012345", "1900-01-01 00:00:00", null])"});
  auto [source, back] = round_trip(make_table(orc_types), "t.orc");
  ASSERT_EQ(source->num_columns(), static_cast<int>(orc_types.size()));
  EXPECT_TRUE(tables_equal(*source, *back));
}

TEST_F(TypedRoundTrip, ANullTextReadsBackAsAnEmptyText) {
  auto [source, back] = round_trip(make_table({{"s", arrow::utf8(), R"(["a", null, "c"])"},
                                               {"n", arrow::int64(), "[1, 2, 3]"}}));
  EXPECT_EQ(source->column(0)->null_count(), 1);
  auto expected = make_table({{"s", arrow::utf8(), R"(["a", "", "c"])"}, {"n", arrow::int64(), "[1, 2, 3]"}});
  EXPECT_TRUE(tables_equal(*expected, *back));
}

TEST_F(TypedRoundTrip, AOneColumnTableKeepsItsNullRows) {
  // Its CSV has an empty line for each null: still a row.
  auto [source, back] = round_trip(make_table({{"n", arrow::int64(), "[1, null, 3, null]"}}));
  EXPECT_TRUE(tables_equal(*source, *back));
  auto [text_source, text_back] = round_trip(make_table({{"s", arrow::utf8(), R"(["a", null])"}}));
  EXPECT_TRUE(tables_equal(*make_table({{"s", arrow::utf8(), R"(["a", ""])"}}), *text_back));
}

TEST_F(TypedRoundTrip, AFloatNanReadsBackAsNull) {
  auto [source, back] = round_trip(make_table({{"f", arrow::float64(), "[1.5, NaN, 2]"}}));
  auto expected = make_table({{"f", arrow::float64(), "[1.5, null, 2]"}});
  EXPECT_TRUE(tables_equal(*expected, *back));
}

TEST_F(TypedRoundTrip, TypesOutsideTheMapAreRefusedNotGuessed) {
  // Arrow's inference would give other types (and, for decimals, other
  // values than the source's): the typed read says so instead.
  for (const ColumnSpec& column : std::vector<ColumnSpec>{{"dec", arrow::decimal128(12, 2), R"(["1.25", "-3.50"])"},
                                                          {"bin", arrow::binary(), R"(["abc", "xyz"])"}}) {
    write_parquet(*make_table({column}), dir.file("t.parquet"));
    to_qel(dir.file("t.parquet"), dir.file("t.qel"));
    auto schema = load_schema(dir.file("t.qel"));
    EXPECT_EQ((*schema)["columns"][0]["type"], column.type->ToString());
    try {
      from_qel_table(dir.file("t.qel"));
      FAIL() << column.name << " read back as another type";
    } catch (const QELError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + column.name + "' has the type '" + column.type->ToString() +
                                           "', which the typed read cannot restore"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST_F(TypedRoundTrip, NestedColumnsHaveNoCsvFormAndMakeNoFiles) {
  auto table = make_table({{"lst", arrow::list(arrow::int32()), "[[1, 2], [3]]"}});
  write_parquet(*table, dir.file("t.parquet"));
  const std::size_t before = dir.entry_count();
  try {
    to_qel(dir.file("t.parquet"), dir.file("t.qel"));
    FAIL() << "a list column cannot be written as CSV";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("list"), std::string::npos) << e.what();
  }
  EXPECT_EQ(dir.entry_count(), before);
}

TEST_F(TypedRoundTrip, ATextHoldingALineBreakReadsBackWhole) {
  // Arrow's default parse options do not promise newlines inside values, but
  // the pinned Arrow reads a quoted line break back intact.
  auto [source, back] = round_trip(
      make_table({{"s", arrow::utf8(), R"(["one", "two\nlines", "three\r\nfour"])"}, {"n", arrow::int64(), "[1, 2, 3]"}}));
  EXPECT_TRUE(tables_equal(*source, *back));
  EXPECT_NE(read_file(from_qel_csv(dir.file("t.qel"))).find("two\nlines"), std::string::npos);
}

TEST_F(TypedRoundTrip, ZoneTimestampsComeBackWithTheirZoneInEveryUnit) {
  // The CSV carries each instant with its offset in the column's zone; the
  // sidecar keeps the zone and the typed read restores it.
  std::vector<ColumnSpec> columns;
  const std::pair<arrow::TimeUnit::type, const char*> units[] = {{arrow::TimeUnit::SECOND, "s"},
                                                                  {arrow::TimeUnit::MILLI, "ms"},
                                                                  {arrow::TimeUnit::MICRO, "us"},
                                                                  {arrow::TimeUnit::NANO, "ns"}};
  for (const auto& [unit, unit_name] : units)
    for (const char* zone : {"UTC", "+05:30", "America/New_York", "Asia/Kathmandu"})
      columns.push_back({std::string(unit_name) + "@" + zone, arrow::timestamp(unit, zone),
                         // a summer and a winter instant, one before 1970, a null
                         R"(["2024-07-01 12:00:00", "2024-01-15 23:30:00", "1969-12-31 23:59:59", null])"});
  auto table = make_table(columns);
  write_table_container(table, dir.file("z.qel"), std::nullopt, {});
  auto schema = load_schema(dir.file("z.qel"));
  EXPECT_EQ((*schema)["columns"][0]["type"], "timestamp[s, tz=UTC]");
  EXPECT_EQ((*schema)["columns"][6]["type"], "timestamp[ms, tz=America/New_York]");
  EXPECT_EQ(read_file(from_qel_csv(dir.file("z.qel"))).substr(0, 20), "2024-07-01 12:00:00Z");
  EXPECT_TRUE(tables_equal(*table, *from_qel_table(dir.file("z.qel"))));

  // Through Parquet, as the Delta tiering and the gateway see them (Parquet
  // keeps second timestamps as milliseconds).
  auto [source, back] = round_trip(table);
  EXPECT_EQ(source->GetColumnByName("us@UTC")->type()->ToString(), "timestamp[us, tz=UTC]");
  EXPECT_TRUE(tables_equal(*source, *back));

  // A sidecar written before zones were kept reads the same way.
  auto older = load_schema(dir.file("t.qel"));
  older->erase("check");
  write_file_atomic(dir.file("t.qel.schema.json"), json_text(*older));
  EXPECT_TRUE(tables_equal(*source, *from_qel_table(dir.file("t.qel"))));
}

TEST_F(TypedRoundTrip, AContainerOfTheEarlierBridgeStillReadsBackAndAnswersAsBefore) {
  // The earlier bridge compressed the same CSV with quote handling off and
  // the header rule asked; its containers, with their sidecars, are made here
  // the way it made them.
  auto table = make_table({{"id", arrow::int64(), "[1, 2, 3]"}, {"label", arrow::utf8(), R"(["plain", "a, b", "x"])"}});
  write_table_container(table, dir.file("new.qel"), std::nullopt, {});
  const std::string csv = from_qel_csv(dir.file("new.qel"), dir.file("t.csv"));
  CompressOptions earlier;
  earlier.quote_aware = false;
  earlier.keep_queryable = true;
  earlier.quiet = true;
  compress("qcolumnar", csv, dir.file("old.qel"), earlier);
  write_file_atomic(sidecar_path(dir.file("old.qel")),
                    sidecar_text(*table, {}, *container_digest(dir.file("old.qel"))));
  EXPECT_EQ(container_digest(dir.file("old.qel")), container_digest(dir.file("new.qel")));
  EXPECT_TRUE(tables_equal(*table, *from_qel_table(dir.file("old.qel"))));
  // Its quotes are bytes, as they were: the record holding a comma is no row.
  EXPECT_EQ(QELReader(dir.file("old.qel")).scan().rows, (std::vector<Row>{{"1", "\"plain\""}, {"3", "\"x\""}}));
  EXPECT_EQ(QELReader(dir.file("new.qel")).scan().rows, (std::vector<Row>{{"1", "plain"}, {"2", "a, b"}, {"3", "x"}}));
}

TEST_F(TypedRoundTrip, AZeroRowTableConvertsButItsTypedReadIsACleanError) {
  auto table = make_table({{"a", arrow::int64(), "[]"}, {"s", arrow::utf8(), "[]"}});
  write_parquet(*table, dir.file("t.parquet"));
  ToQelResult r = to_qel(dir.file("t.parquet"), dir.file("t.qel"));
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(read_file(from_qel_csv(dir.file("t.qel"))), "");
  // The pinned Arrow refuses an empty CSV even with the names given.
  try {
    from_qel_table(dir.file("t.qel"));
    FAIL() << "expected Arrow's empty-file refusal";
  } catch (const InvalidValue& e) {
    EXPECT_NE(std::string(e.what()).find("Empty CSV file"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qel
