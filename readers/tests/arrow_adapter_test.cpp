// read_qel, schema_of and resolve_column on a small qcolumnar container made
// by the real codec: names, overrides, selections, predicates and the cells
// that must fail the whole call.
#include "readers/arrow_adapter.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include "common/errors.h"
#include "container/compress.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ScratchDir;

// Columns: int, text, dec, text of digits but one "n/a", text with a value
// beyond int64 and an empty last cell. Three row groups of two rows.
const char* TABLE_CSV =
    "1,alpha,1.5,10,99999999999999999999\n"
    "2,beta,2.25,20,5\n"
    "3,gamma,-3,30,6\n"
    "4,delta,4e2,n/a,7\n"
    "5, eps ,nan,50,\n";

// Each test gets a fresh scratch directory and a container compressed from TABLE_CSV; with two
// rows per group the five rows fall into three groups (2, 2, 1), which is the "total_groups" the
// first test expects.
class ArrowAdapter : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string qel;

  void SetUp() override {
    std::string src = dir.write("t.csv", TABLE_CSV);
    CompressOptions o;
    o.quiet = true;
    // The container keeps its queryable form, which read_qel needs in order to scan by row group.
    o.keep_queryable = true;
    o.row_group = 2;
    compress("qcolumnar", src, dir.file("t.qel"), o);
    qel = dir.file("t.qel");
  }

  // Only the table is returned; tests that check "matched" or "total_groups" call read_qel
  // directly to reach the stats.
  std::shared_ptr<arrow::Table> read(const ArrowReadOptions& o = {}) { return read_qel(qel, o).table; }
};

// Turns a braced list of mixed ints, texts and floats into QueryValues so one list can hold both
// names and indices.
std::vector<QueryValue> refs(std::initializer_list<QueryValue> list) { return list; }

// Collects every cell of a column across all of its chunks, in order; the static cast holds only
// when ArrayType matches the column's Arrow type, so the caller must pick it from the expected
// schema.
template <class ArrayType>
std::vector<typename ArrayType::TypeClass::c_type> values(const arrow::Table& t, const std::string& name) {
  auto chunked = t.GetColumnByName(name);
  std::vector<typename ArrayType::TypeClass::c_type> out;
  for (const auto& chunk : chunked->chunks())
    for (std::int64_t i = 0; i < chunk->length(); ++i) out.push_back(static_cast<const ArrayType&>(*chunk).Value(i));
  return out;
}

// The same walk for string columns, copying each view into an owned string.
std::vector<std::string> texts(const arrow::Table& t, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& chunk : t.GetColumnByName(name)->chunks())
    for (std::int64_t i = 0; i < chunk->length(); ++i)
      out.push_back(std::string(static_cast<const arrow::StringArray&>(*chunk).GetView(i)));
  return out;
}

// c3 stays text because one cell is "n/a", and c4 because one value is beyond int64 and its last
// cell is empty; "4e2" reads as 400, "nan" as NaN, and " eps " keeps its blanks.
TEST_F(ArrowAdapter, DefaultTableTypesColumnsByContainerTypeUnderDefaultNames) {
  auto t = read();
  ASSERT_EQ(t->schema()->ToString(),
            "c0: int64\nc1: string\nc2: double\nc3: string\nc4: string");
  EXPECT_EQ(values<arrow::Int64Array>(*t, "c0"), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(texts(*t, "c1"), (std::vector<std::string>{"alpha", "beta", "gamma", "delta", " eps "}));
  auto f = values<arrow::DoubleArray>(*t, "c2");
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], 1.5);
  EXPECT_EQ(f[2], -3.0);
  EXPECT_EQ(f[3], 400.0);
  EXPECT_TRUE(std::isnan(f[4]));
  EXPECT_EQ(texts(*t, "c4").back(), "");
  auto stats = read_qel(qel).stats;
  EXPECT_EQ(stats["matched"], 5);
  EXPECT_EQ(stats["total_groups"], 3);
}

// An override is looked up by exact column name: only "float" or "double" gives a double column,
// and any other non-empty word, "DOUBLE" included, gives text; an empty word or a key that names
// no column leaves the container's type.
TEST_F(ArrowAdapter, OverridesAreExactByNameAndFallBackToTheContainerType) {
  struct Case {
    std::map<std::string, std::string> types;
    std::string column;
    std::string expected_type;
  };
  for (const Case& c : std::vector<Case>{
           {{{"c2", "string"}}, "c2", "string"},
           {{{"c2", "DOUBLE"}}, "c2", "string"},  // upper case is no float
           {{{"c2", "anything"}}, "c2", "string"},
           {{{"c2", ""}}, "c2", "double"},  // empty: container type
           {{{"2", "string"}}, "c2", "double"},  // keyed by an index text: no effect
           {{{"c0", "double"}}, "c0", "double"},
           {{{"c0", "float"}}, "c0", "double"},
           {{{"c1", "string"}}, "c1", "string"},
       }) {
    ArrowReadOptions o;
    o.types = c.types;
    EXPECT_EQ(read(o)->GetColumnByName(c.column)->type()->ToString(), c.expected_type) << c.types.begin()->first;
  }
  ArrowReadOptions o;
  o.types = {{"c2", "string"}};
  // Under a string override the cells come back as the stored text, so row 4 reads "4e2" rather
  // than 400.
  EXPECT_EQ(texts(*read(o), "c2"), (std::vector<std::string>{"1.5", "2.25", "-3", "4e2", "nan"}));
}

// The predicate on c0 decides which rows are returned, and only those rows are parsed: rows 1 to 3
// give 10, 20 and 30, while the range 1 to 5 reaches the "n/a" in row 4 and the whole call fails.
TEST_F(ArrowAdapter, IntOverrideOnATextColumnParsesOnlyWhenEveryReturnedCellIsAnInteger) {
  ArrowReadOptions o;
  o.types = {{"c3", "int"}};
  o.where = {{QueryValue("c0"), QueryValue::array({1, 3})}};
  EXPECT_EQ(values<arrow::Int64Array>(*read(o), "c3"), (std::vector<std::int64_t>{10, 20, 30}));

  o.where = {{QueryValue("c0"), QueryValue::array({1, 5})}};
  EXPECT_THROW(read(o), InvalidValue);  // "n/a"
  // For c4, row 1 is beyond int64 and row 5 is empty, so only the range 2 to 3 parses, giving 5
  // and 6; a double override on c1 fails at "alpha".
  o.types = {{"c4", "int"}};
  o.where = {{QueryValue("c0"), QueryValue::array({1, 1})}};
  EXPECT_THROW(read(o), InvalidValue);  // beyond int64
  o.where = {{QueryValue("c0"), QueryValue::array({5, 5})}};
  EXPECT_THROW(read(o), InvalidValue);  // empty cell
  o.where = {{QueryValue("c0"), QueryValue::array({2, 3})}};
  EXPECT_EQ(values<arrow::Int64Array>(*read(o), "c4"), (std::vector<std::int64_t>{5, 6}));
  o.types = {{"c1", "double"}};
  EXPECT_THROW(read(o), InvalidValue);
}

// 1.9 truncates to column 1, and the output follows the order asked for: c2, c0, c1.
TEST_F(ArrowAdapter, SelectionsOrderRepeatAndEmpty) {
  ArrowReadOptions o;
  o.columns = refs({2, "c0", 1.9});
  auto t = read(o);
  EXPECT_EQ(t->schema()->ToString(), "c2: double\nc0: int64\nc1: string");

  // A repeated column appears once, at its first place.
  o.columns = refs({"c0", "c1", "c0"});
  t = read(o);
  EXPECT_EQ(t->schema()->ToString(), "c0: int64\nc1: string");
  EXPECT_EQ(t->num_rows(), 5);

  // An empty selection yields no columns, and with no columns the table has no rows.
  o.columns = refs({});
  t = read(o);
  EXPECT_EQ(t->num_columns(), 0);
  EXPECT_EQ(t->num_rows(), 0);

  // A negative index counts from the end, so -1 is c4.
  o.columns = refs({-1});
  EXPECT_EQ(read(o)->schema()->ToString(), "c4: string");
}

// Once names are given they replace c0 to c4 everywhere, in selections and in type overrides
// alike; the text "1" is a name here, not an index.
TEST_F(ArrowAdapter, NamesListRenamesAndReplacesTheDefaultNames) {
  ArrowReadOptions o;
  o.names = {"id", "label", "score", "code", "1"};
  o.columns = refs({"label", "1"});
  o.types = {{"score", "string"}};
  auto t = read(o);
  EXPECT_EQ(t->schema()->ToString(), "label: string\n1: string");

  o.columns = refs({"c1"});  // default names are gone
  EXPECT_THROW(read(o), InvalidValue);
  // A repeated name keeps the first place and the last values.
  auto r = read_qel(qel, ArrowReadOptions{refs({0, 1, 2}), {}, {"a", "a", "b"}, {}});
  EXPECT_EQ(r.table->schema()->ToString(), "a: string\nb: double");
  // Two names for five columns fail with IndexLookup when the whole table is read.
  o.names = {"a", "b"};  // no name for c2
  o.columns = std::nullopt;
  o.types = {};
  EXPECT_THROW(read(o), IndexLookup);
}

// The text "1" is taken as a name and none matches; both this and the unknown predicate name fail
// before any block is read.
TEST_F(ArrowAdapter, DigitTextIsANameAndUnknownNamesFailBeforeTheScan) {
  ArrowReadOptions o;
  o.columns = refs({"1"});
  EXPECT_THROW(read(o), InvalidValue);
  o.columns = std::nullopt;
  o.where = {{QueryValue("nope"), QueryValue::array({1, 2})}};
  EXPECT_THROW(read(o), InvalidValue);
  // Index 9 gets past name resolution, and the codec's range check then rejects it with KeyLookup.
  o.where = {{QueryValue(9), QueryValue::array({1, 2})}};
  EXPECT_THROW(read(o), KeyLookup);  // the codec's own range check
}

TEST_F(ArrowAdapter, PredicatesFilterAndNoMatchGivesTypedEmptyColumns) {
  ArrowReadOptions o;
  o.where = {{QueryValue("c0"), QueryValue::array({2, 3})}};
  EXPECT_EQ(values<arrow::Int64Array>(*read(o), "c0"), (std::vector<std::int64_t>{2, 3}));
  // Both keys resolve to column 0, so the later range 4 to 5 replaces 1 to 1.
  o.where = {{QueryValue("c0"), QueryValue::array({1, 1})}, {QueryValue(0), QueryValue::array({4, 5})}};
  EXPECT_EQ(values<arrow::Int64Array>(*read(o), "c0"), (std::vector<std::int64_t>{4, 5}));  // later key wins
  o.where = {{QueryValue("c1"), QueryValue::array({"=", "beta"})}};
  EXPECT_EQ(values<arrow::Int64Array>(*read(o), "c0"), (std::vector<std::int64_t>{2}));

  // A range starting at 100 matches none of 1 to 5, yet the result keeps all five columns with
  // their types.
  o.where = {{QueryValue("c0"), QueryValue::array({100, nullptr})}};
  auto r = read_qel(qel, o);
  EXPECT_EQ(r.table->num_rows(), 0);
  EXPECT_EQ(r.table->schema()->ToString(), "c0: int64\nc1: string\nc2: double\nc3: string\nc4: string");
  EXPECT_EQ(r.stats["matched"], 0);
  o.where.clear();
  EXPECT_EQ(read(o)->num_rows(), 5);
}

// The container types int, text and dec map to BIGINT, VARCHAR and DOUBLE; a names list renames
// the entries, and too few names fail with IndexLookup.
TEST_F(ArrowAdapter, SchemaOfListsDefaultDuckDBTypes) {
  auto s = schema_of(qel);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].dump(), R"({"name":"c0","qel_type":"int","duckdb_type":"BIGINT"})");
  EXPECT_EQ(s[1].dump(), R"({"name":"c1","qel_type":"text","duckdb_type":"VARCHAR"})");
  EXPECT_EQ(s[2].dump(), R"({"name":"c2","qel_type":"dec","duckdb_type":"DOUBLE"})");
  EXPECT_EQ(schema_of(qel, {"a", "b", "c", "d", "e"})[4]["name"], "e");
  EXPECT_THROW(schema_of(qel, {"a"}), IndexLookup);
}

// A plain CSV is refused as not queryable; a path that does not exist surfaces as an OSError.
TEST_F(ArrowAdapter, FilesThatAreNoQueryableContainerAreRefused) {
  EXPECT_THROW(read_qel(dir.write("plain.csv", "1,2\n")), NotQueryable);
  EXPECT_THROW(schema_of(dir.file("missing.qel")), OSError);
}

// Arrow strings and field names are UTF-8 only; container cells are bytes.
// Every returned text cell and column name is checked, so no caller holds a
// table that a full validation would reject.
TEST(ArrowText, CellsAndNamesThatAreNotUtf8FailTheCallNamingTheColumn) {
  ScratchDir dir;
  struct Case {
    const char* codec;
    std::string input;
    const char* reason;
  };
  // Each reason is the decoder's wording for the first bad byte in column c1; the message must
  // start by naming the column.
  for (const Case& c : std::vector<Case>{
           {"qcolumnar", "1,caf\xe9\n2,ok\n", "byte 0xe9 in position 3: unexpected end of data"},
           {"qcolumnar", "1,ok\n2,\xff\n", "byte 0xff in position 0: invalid start byte"},
           {"qjson", "{\"a\": 1, \"b\": \"ok\"}\n{\"a\": 2, \"b\": \"x\xc3\"}\n", "unexpected end of data"},
           // A lone surrogate escape resolves to bytes no UTF-8 decoder accepts.
           {"qjson", "{\"a\": 1, \"b\": \"\\ud800\"}\n{\"a\": 2, \"b\": \"ok\"}\n", "invalid continuation byte"},
       }) {
    SCOPED_TRACE(c.input);
    const std::string src = dir.write("in.txt", c.input);
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    compress(c.codec, src, dir.file("t.qel"), o);
    try {
      read_qel(dir.file("t.qel"));
      ADD_FAILURE() << "a table with text that is not UTF-8 was built";
    } catch (const TextDecodingError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("column 'c1': a cell is not UTF-8 text", 0), 0u) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    // Only returned cells count: without that column the container reads.
    ArrowReadOptions other_column;
    other_column.columns = std::vector<QueryValue>{0};
    EXPECT_EQ(read_qel(dir.file("t.qel"), other_column).table->num_rows(), 2);
  }

  const std::string src = dir.write("ok.csv", "1,x\n2,y\n");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar", src, dir.file("ok.qel"), o);
  ArrowReadOptions names;
  names.names = {"id", "caf\xe9"};
  try {
    read_qel(dir.file("ok.qel"), names);
    ADD_FAILURE() << "a field name that is not UTF-8 was accepted";
  } catch (const TextDecodingError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("column 'caf\\udce9': its name is not UTF-8 text", 0), 0u) << e.what();
  }
  // Once the selection leaves out the name that is not UTF-8, the read succeeds.
  names.columns = std::vector<QueryValue>{"id"};
  EXPECT_EQ(read_qel(dir.file("ok.qel"), names).table->schema()->ToString(), "id: int64");
}

// A name resolves to its first occurrence ("a" gives 0, not 2); integers pass through unchecked,
// even negative ones; floats truncate toward zero; digit text is looked up as a name; a bool is a
// WrongType.
TEST(ResolveColumn, NamesIntegersAndTruncatedFloats) {
  std::vector<std::string> names{"a", "b", "a"};
  EXPECT_EQ(resolve_column("a", names), 0);
  EXPECT_EQ(resolve_column("b", names), 1);
  EXPECT_EQ(resolve_column(7, names), 7);
  EXPECT_EQ(resolve_column(-2, names), -2);
  EXPECT_EQ(resolve_column(1.9, names), 1);
  EXPECT_EQ(resolve_column(-1.9, names), -1);
  EXPECT_THROW(resolve_column("0", names), InvalidValue);
  EXPECT_THROW(resolve_column(true, names), WrongType);
}

}  // namespace
}  // namespace qel
