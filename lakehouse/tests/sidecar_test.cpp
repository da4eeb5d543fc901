// The schema sidecar as from_qel_table reads it: type texts, header rules,
// damaged sidecars, and the temporary CSV gone on every path.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "container/compress.h"
#include "lakehouse/parquet_bridge.h"
#include "tests/support/arrow_tables.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::make_table;
using testing_support::ScratchDir;

TEST(TypeFromStr, MappedTextsTimestampsAndEverythingElse) {
  struct Case {
    std::string text;
    std::string type;  // "" = no type
  };
  for (const Case& c : std::vector<Case>{
           {"int8", "int8"}, {"uint64", "uint64"}, {"float", "float"}, {"double", "double"},
           {"halffloat", "halffloat"}, {"string", "string"}, {"large_string", "large_string"}, {"bool", "bool"},
           {"date32[day]", "date32[day]"}, {"date64[ms]", "date64[ms]"},
           {"timestamp[s]", "timestamp[s]"}, {"timestamp[ms, tz=UTC]", "timestamp[ms]"},
           {"timestamp[ us ,tz=Europe/Paris]", "timestamp[us]"}, {"timestamp[ns]", "timestamp[ns]"},
           {"timestamp[m]", ""}, {"timestamp[ms", ""}, {"Int64", ""}, {"int64 ", ""}, {"decimal128(12, 2)", ""},
           {"binary", ""}, {"list<item: int32>", ""}, {"", ""},
       }) {
    auto t = type_from_str(c.text);
    EXPECT_EQ(t ? t->ToString() : "", c.type) << c.text;
  }
}

TEST(SameTableValues, IgnoresMetadataNullabilityAndChunksButNotValues) {
  auto a = make_table({{"x", arrow::int64(), "[1, 2, 3]"}});
  auto required = arrow::Table::Make(arrow::schema({arrow::field("x", arrow::int64(), false)}, arrow::key_value_metadata({"k"}, {"v"})),
                                     {a->column(0)});
  EXPECT_TRUE(same_table_values(*a, *required));
  auto chunked = arrow::Table::Make(a->schema(), {testing_support::arrow_ok(arrow::ChunkedArray::Make(
                                                     {a->column(0)->chunk(0)->Slice(0, 1), a->column(0)->chunk(0)->Slice(1)}))});
  EXPECT_TRUE(same_table_values(*a, *chunked));
  EXPECT_FALSE(same_table_values(*a, *make_table({{"x", arrow::int64(), "[1, 2, 4]"}})));
  EXPECT_FALSE(same_table_values(*a, *make_table({{"x", arrow::int64(), "[1, 2]"}})));
  EXPECT_FALSE(same_table_values(*a, *make_table({{"y", arrow::int64(), "[1, 2, 3]"}})));
  EXPECT_FALSE(same_table_values(*a, *make_table({{"x", arrow::int32(), "[1, 2, 3]"}})));
}

class Sidecar : public ::testing::Test {
 protected:
  ScratchDir dir;
  ScratchDir tmp;
  std::string qel;

  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    std::string src = dir.write("t.csv", "7,\"a\"\n8,\"b\"\n");
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    compress("qcolumnar", src, dir.file("t.qel"), o);
    qel = dir.file("t.qel");
  }
  void TearDown() override {
    EXPECT_EQ(tmp.entry_count(), 0u) << "the temporary CSV was left behind";
    ::unsetenv("TMPDIR");
  }
  void sidecar(const std::string& text) { dir.write("t.qel.schema.json", text); }
};

TEST_F(Sidecar, HeaderFalseNamesTheColumnsAndTypesApplyByName) {
  sidecar(R"({"columns": [{"name": "n", "type": "int16"}, {"name": "s", "type": "string"}], "header": false})");
  EXPECT_EQ(from_qel_table(qel)->ToString(), make_table({{"n", arrow::int16(), "[7, 8]"},
                                                          {"s", arrow::utf8(), R"(["a", "b"])"}})->ToString());
  EXPECT_EQ(load_schema(qel)->at("columns").size(), 2u);
}

TEST_F(Sidecar, WithoutHeaderFalseTheFirstLineNamesTheColumns) {
  // No sidecar: Arrow's defaults, the first line is the header.
  auto t = from_qel_table(qel);
  EXPECT_EQ(t->num_rows(), 1);
  EXPECT_EQ(t->schema()->ToString(), "7: int64\na: string");
  EXPECT_FALSE(load_schema(qel));
  // "header": true (or 0, or absent): names from the line, types still by name.
  for (const std::string header : {"\"header\": true, ", "\"header\": 0, ", ""}) {
    sidecar("{" + header + R"("columns": [{"name": "7", "type": "double"}]})");
    t = from_qel_table(qel);
    EXPECT_EQ(t->schema()->ToString(), "7: double\na: string") << header;
  }
}

TEST_F(Sidecar, DamagedSidecarsFailCleanly) {
  sidecar("{\"columns\": [");
  EXPECT_THROW(from_qel_table(qel), InvalidValue);
  sidecar("{\"columns\": [{\"name\": \"\xff\", \"type\": \"int64\"}], \"header\": false}");
  EXPECT_THROW(from_qel_table(qel), TextDecodingError);
  sidecar(R"({"header": false})");
  EXPECT_THROW(from_qel_table(qel), KeyLookup);
  sidecar(R"({"columns": [{"name": "n"}], "header": false})");
  EXPECT_THROW(from_qel_table(qel), KeyLookup);
  sidecar(R"({"columns": [{"name": "n", "type": "bool"}, {"name": "s", "type": "string"}], "header": false})");
  EXPECT_THROW(from_qel_table(qel), InvalidValue);  // 7 is no boolean
  // A sidecar beyond the read limit is cut, so it no longer parses.
  sidecar(R"({"columns": [], "pad": ")" + std::string(1 << 20, 'x') + "\"}");
  EXPECT_THROW(from_qel_table(qel), InvalidValue);
}

TEST_F(Sidecar, TypedFormLeavesItsCsvOnlyWhenAskedTo) {
  sidecar(R"({"columns": [{"name": "n", "type": "int64"}, {"name": "s", "type": "string"}], "header": false})");
  auto t = from_qel_table(qel, dir.file("kept.csv"));
  EXPECT_EQ(t->num_rows(), 2);
  EXPECT_EQ(read_file(dir.file("kept.csv")), "7,\"a\"\n8,\"b\"\n");
  dir.write("bad.qel", "not a container");
  EXPECT_THROW(from_qel_table(dir.file("bad.qel")), QELError);
}

}  // namespace
}  // namespace qel
