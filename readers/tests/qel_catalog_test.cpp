// The zone-map catalog: listing a folder or pattern, which files become
// entries, pruning by bounds and columns, the combined scan and its stats,
// the schema, and the predicate-value conversion.
#include "readers/qel_catalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/errors.h"
#include "readers/range_reader.h"
#include "readers/tests/container_fixtures.h"

namespace qel {
namespace {

using readers_testing::container_bytes;
using readers_testing::make_container;
using readers_testing::zoned_streams;
using testing_support::ScratchDir;

// Each test gets a fresh scratch folder; the helpers write containers into it and list what a
// catalog made of them holds.
class Catalog : public ::testing::Test {
 protected:
  ScratchDir dir;
  // A one-column integer container whose single group has zones (lo, hi).
  std::string zoned(const std::string& name, ZoneValue lo, ZoneValue hi, int type = T_INT) {
    // The zone streams hold one row group whose zone for the single column is (lo, hi); an empty
    // ZoneValue stands for an absent bound.
    return dir.write(name, container_bytes(zoned_streams(type, {{lo, hi}})));
  }
  // Entry paths come back in catalog order, so the tests check ordering as well as membership.
  std::vector<std::string> paths(const QELCatalog& c) {
    std::vector<std::string> out;
    for (const auto& e : c.entries()) out.push_back(e.path);
    return out;
  }
};

// A folder listing keeps only readable containers: the dot file, the non-.qel file, the too-short
// file, the plain text and the foreign-format file are all left out, and the survivors come back
// sorted by name even though b.qel was written first.
TEST_F(Catalog, FolderListing) {
  namespace fs = std::filesystem;
  fs::create_directory(dir.file("data"));
  make_container(dir, "qcolumnar", "n,v\n1,2\n3,4\n", 1, "data/b.qel");
  make_container(dir, "qcolumnar", "n,v\n5,6\n", 1, "data/a.qel");
  make_container(dir, "qcolumnar", "n,v\n7,8\n", 1, "data/.hidden.qel");
  dir.write("data/notes.txt", "hello");
  dir.write("data/short.qel", "QE");
  dir.write("data/text.qel", "n,v\n1,2\n");
  // This one starts with the magic but goes on differently, and it is skipped like the others.
  dir.write("data/other.qel", MAGIC + '\x06' + "x");
  const std::string folder = dir.file("data");
  // With or without a trailing slash, entry paths join the given text and the file name with
  // exactly one separator.
  for (const std::string& given : {folder, folder + "/"}) {
    QELCatalog c(given);
    const std::string sep = given.back() == '/' ? "" : "/";
    EXPECT_EQ(paths(c), (std::vector<std::string>{given + sep + "a.qel", given + sep + "b.qel"}));
  }
  // A pattern: its own matches, sorted; a pattern without matches is empty.
  EXPECT_EQ(paths(QELCatalog(folder + "/[ab].q*")), (std::vector<std::string>{folder + "/a.qel", folder + "/b.qel"}));
  // A pattern that names a dot file matches it, although a plain folder listing skips it.
  EXPECT_EQ(paths(QELCatalog(folder + "/.h*")), std::vector<std::string>{folder + "/.hidden.qel"});
  EXPECT_TRUE(QELCatalog(folder + "/*.parquet").entries().empty());
  // A path that does not exist gives an empty catalog, while a missing member of an explicit list
  // throws.
  EXPECT_TRUE(QELCatalog(dir.file("nothing-here")).entries().empty());
  // A list: as given, duplicates kept; a missing path fails.
  EXPECT_EQ(paths(QELCatalog(std::vector<std::string>{folder + "/b.qel", folder + "/b.qel", folder + "/notes.txt"})),
            (std::vector<std::string>{folder + "/b.qel", folder + "/b.qel"}));
  // A list member that is not a file fails construction, whether it is missing or is a folder;
  // notes.txt above is dropped without an error.
  EXPECT_THROW(QELCatalog(std::vector<std::string>{folder + "/a.qel", folder + "/gone.qel"}), OSError);
  EXPECT_THROW(QELCatalog(std::vector<std::string>{folder}), OSError);
  // The magic alone is not skipped: the catalog fails with the reader's error.
  dir.write("data/magic.qel", MAGIC);
  // A file holding only the magic passes the skip checks and reaches the reader, whose IndexLookup
  // fails the whole catalog.
  EXPECT_THROW(QELCatalog{folder}, IndexLookup);

  // A folder whose name holds wildcard characters is taken literally.
  fs::create_directory(dir.file("logs[1]"));
  // logs1 is what "logs[1]" would match as a pattern, so its out.qel must not show up.
  fs::create_directory(dir.file("logs1"));
  make_container(dir, "qcolumnar", "n\n1\n", 1, "logs[1]/in.qel");
  make_container(dir, "qcolumnar", "n\n1\n", 1, "logs1/out.qel");
  EXPECT_EQ(paths(QELCatalog(dir.file("logs[1]"))), std::vector<std::string>{dir.file("logs[1]/in.qel")});
}

TEST_F(Catalog, EntriesRecordBoundsFromZoneMaps) {
  // With groups of two rows, the id zones are {5,2} and {7}, so the file's id bounds are (2, 7)
  // and its price bounds are (1.5, 9.25).
  const std::string path = make_container(dir, "qcolumnar", "id,price,name\n5,1.5,a\n2,9.25,b\n7,3,c\n", 2, "t.qel");
  QELCatalog c(std::vector<std::string>{path});
  ASSERT_EQ(c.entries().size(), 1u);
  const CatalogEntry& e = c.entries()[0];
  EXPECT_EQ(e.kind, "qcolumnar");
  EXPECT_EQ(e.ncols, 3u);
  EXPECT_EQ(e.names, (std::vector<std::string>{"id", "price", "name"}));
  EXPECT_EQ(e.coltypes, (std::vector<int>{T_INT, T_DEC, T_TEXT}));
  EXPECT_EQ(e.rows, 4u);
  EXPECT_EQ(e.size, std::filesystem::file_size(path));
  // Bounds are keyed by column position, and the text column at position 2 has none.
  ASSERT_EQ(e.bounds.size(), 2u);  // text columns get none
  EXPECT_EQ(e.bounds.at(0), (ZoneBounds{ZoneValue{2L}, ZoneValue{7L}}));
  EXPECT_EQ(e.bounds.at(1), (ZoneBounds{ZoneValue{1.5}, ZoneValue{9.25}}));
  // In the JSON, bounds keys are positions written as strings, and coltypes are the integer type
  // codes.
  EXPECT_EQ(e.to_json().dump(),
            "{\"path\":\"" + path +
                "\",\"kind\":\"qcolumnar\",\"ncols\":3,\"names\":[\"id\",\"price\",\"name\"],\"coltypes\":[1,2,0],"
                "\"rows\":4,\"bounds\":{\"0\":[2,7],\"1\":[1.5,9.25]},\"size\":" +
                std::to_string(e.size) + "}");

  // No row groups, or an absent zone bound: no bounds for the column.
  QELCatalog bare(std::vector<std::string>{dir.write("e.qel", container_bytes(zoned_streams(T_INT, {})))});
  EXPECT_TRUE(bare.entries()[0].bounds.empty());
  EXPECT_FALSE(bare.entries()[0].names);
  // If a group lacks one zone bound, the column gets no bounds, even though the other end is
  // known.
  QELCatalog absent(std::vector<std::string>{zoned("a.qel", ZoneValue{}, ZoneValue{3L})});
  EXPECT_TRUE(absent.entries()[0].bounds.empty());
}

TEST_F(Catalog, PruningAgainstBounds) {
  // All pruning cases below run against a single file whose column 0 spans 10 to 20.
  QELCatalog c(std::vector<std::string>{zoned("z.qel", ZoneValue{10L}, ZoneValue{20L})});
  const CatalogEntry& e = c.entries()[0];
  const double nan = std::nan("");
  using J = QueryValue;
  const struct {
    J pred;
    bool keep;
  } cases[] = {
      {J::array({20, 30}), true},          {J::array({21, 30}), false},       {J::array({0, 9.5}), false},
      {J::array({nullptr, 5}), true},      {J::array({"=", 20}), true},       {J::array({"=", 9.5}), false},
      {J::array({"=", "abc"}), true},      {J::array({"21", "30"}), false},   {J::array({"\"21\"", "\"30\""}), false},
      {J::array({" 21 ", "1e9"}), false},  {J::array({"x", 5}), true},        {J::array({nan, 15}), true},  {J::array({nan, 5}), false},
      {J::array({"=", nan}), true},        {J::array({"=", "\"5"}), true},    {J::array({1, 2, 3}), true},
      {J::array({"=", 25, 0}), false},     {J::object(), true},               {J("=5"), true},
  };
  // Each case becomes a where on column 0 alone.
  for (const auto& c2 : cases)
    EXPECT_EQ(QELCatalog::_file_can_match(e, {{J(0), c2.pred}}), c2.keep) << c2.pred.dump();
  EXPECT_TRUE(QELCatalog::_file_can_match(e, {}));
  // A predicate with no values, or an "=" with no operand, is an error rather than a keep.
  EXPECT_THROW(QELCatalog::_file_can_match(e, {{J(0), J::array()}}), IndexLookup);
  EXPECT_THROW(QELCatalog::_file_can_match(e, {{J(0), J::array({"="})}}), IndexLookup);

  // A later reference to the column replaces the earlier predicate, which
  // then rules nothing out: by name, position or position from the end.
  QELCatalog named(std::vector<std::string>{make_container(dir, "qcolumnar", "id,v\n12,1\n15,2\n", 1, "n.qel")});
  // Here id holds 12 and 15, and the file has two columns, so -2 refers to column 0.
  const CatalogEntry& n = named.entries()[0];
  const struct {
    Where where;
    bool keep;
  } replaced[] = {
      {{{J(0), J::array({"=", 99})}, {J("id"), J::array({10, 20})}}, true},
      {{{J(-2), J::array({"=", 99})}, {J(0), J::array({10, 20})}}, true},
      {{{J("id"), J::array({10, 20})}, {J("0"), J::array({"=", 99})}}, false},
      {{{J(-2), J::array({"=", 99})}, {J(1), J::array({0, 5})}}, false},
  };
  for (const auto& r : replaced)
    EXPECT_EQ(QELCatalog::_file_can_match(n, r.where), r.keep) << r.where.front().first.dump();

  // Integer bounds are compared with the double by exact value.
  QELCatalog big(std::vector<std::string>{zoned("b.qel", ZoneValue{9007199254740993L}, ZoneValue{9007199254740993L})});
  // 9007199254740993 is 2^53 + 1, which no double holds. An exact comparison puts it above
  // 9007199254740992.0, so that range drops the file, and below 9007199254740994.0, so that range
  // keeps it.
  EXPECT_FALSE(QELCatalog::_file_can_match(big.entries()[0], {{J(0), J::array({0, 9007199254740992.0})}}));
  EXPECT_TRUE(QELCatalog::_file_can_match(big.entries()[0], {{J(0), J::array({0, 9007199254740994.0})}}));
  // A text column never prunes.
  QELCatalog text(std::vector<std::string>{zoned("t.qel", ZoneValue{std::string("a")}, ZoneValue{std::string("b")}, T_TEXT)});
  // Text zones never rule a file out, even against a numeric equality far outside them.
  EXPECT_TRUE(QELCatalog::_file_can_match(text.entries()[0], {{J(0), J::array({"=", 99})}}));
}

TEST_F(Catalog, ColumnReferencesPerFile) {
  QELCatalog c(std::vector<std::string>{make_container(dir, "qcolumnar", "id,c3\n1,2\n", 1, "a.qel"),
                                        make_container(dir, "qcolumnar", "id,v\n1,2\n", 1, "b.qel")});
  const CatalogEntry &a = c.entries()[0], &b = c.entries()[1];
  using J = QueryValue;
  // Digit strings read as positions, leading zeros and a minus sign included; a name reads as its
  // position in that file.
  EXPECT_EQ(QELCatalog::_idx(a, J("007")), 7);
  EXPECT_EQ(QELCatalog::_idx(a, J("-2")), -2);
  EXPECT_EQ(QELCatalog::_idx(a, J(12)), 12);
  EXPECT_EQ(QELCatalog::_idx(a, J("c3")), 1);
  EXPECT_FALSE(QELCatalog::_idx(b, J("c3")));  // no c-plus-digits rule here
  EXPECT_FALSE(QELCatalog::_idx(b, J("c1")));
  // A doubled minus sign is neither a position nor a name, so it throws instead of giving no
  // match.
  EXPECT_THROW(QELCatalog::_idx(a, J("--2")), InvalidValue);
  // A where reference a file lacks skips it, whatever the predicate.
  const QueryResult r = c.scan({{J("c3"), J::array({nullptr, nullptr})}});
  EXPECT_EQ(r.rows, (std::vector<Row>{{"1", "2"}}));
  EXPECT_EQ(r.stats["files_skipped"], 1);
  // A select reference a scanned file does not know fails the scan.
  EXPECT_THROW(c.scan({}, std::vector<QueryValue>{"c3"}), KeyLookup);
}

TEST_F(Catalog, ScanCombinesFilesAndStats) {
  std::vector<std::string> files;
  // File f holds days f*100 to f*100+5, in groups of two rows.
  for (int f = 0; f < 3; ++f) {
    std::string csv = "day,n\n";
    for (int i = 0; i < 6; ++i) csv += std::to_string(f * 100 + i) + "," + std::to_string(i) + "\n";
    files.push_back(make_container(dir, "qcolumnar", csv, 2, "p" + std::to_string(f) + ".qel"));
  }
  QELCatalog c(files);
  // With no where, every row of every file comes back, in file order.
  const QueryResult all = c.scan();
  EXPECT_EQ(all.rows.size(), 18u);
  EXPECT_EQ(all.rows.front(), (Row{"0", "0"}));
  EXPECT_EQ(all.rows.back(), (Row{"205", "5"}));

  // Only p1's zone (100..105) overlaps 101..104; p0 (0..5) and p2 (200..205) are pruned.
  const Where where{{QueryValue("day"), QueryValue::array({101, 104})}};
  const QueryResult some = c.scan(where, std::vector<QueryValue>{"n"});
  EXPECT_EQ(some.rows, (std::vector<Row>{{"1"}, {"2"}, {"3"}, {"4"}}));
  std::vector<std::string> keys;
  // The stats keys always come out in this fixed order.
  for (const auto& [k, v] : some.stats.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"files_total", "files_scanned", "files_skipped", "file_bytes_read",
                                            "total_size", "matched"}));
  RangeReader one(files[1]);
  const QueryResult direct = one.scan(where, std::vector<QueryValue>{"n"});
  EXPECT_EQ(some.stats["files_total"], 3);
  EXPECT_EQ(some.stats["files_scanned"], 1);
  EXPECT_EQ(some.stats["files_skipped"], 2);
  // The catalog's bytes read equal a direct range read of p1, so pruned files cost no reads.
  EXPECT_EQ(some.stats["file_bytes_read"], direct.stats["file_bytes_read"]);
  EXPECT_EQ(some.stats["matched"], 4);
  std::uint64_t total = 0;
  for (const auto& f : files) total += std::filesystem::file_size(f);
  EXPECT_EQ(some.stats["total_size"], total);

  const QueryResult none = c.scan({{QueryValue(0), QueryValue::array({1000, 2000})}});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.stats["file_bytes_read"], 0);
  EXPECT_EQ(none.stats["matched"], 0);
  // total_size sums all files even when none is read.
  EXPECT_EQ(none.stats["total_size"], total);

  // Files rewritten since construction are read as they are now; a vanished one fails the scan.
  std::filesystem::remove(files[2]);
  // A full scan opens p2 and fails, but the day-range scan prunes p2 by the bounds recorded at
  // construction and never opens it.
  EXPECT_THROW(c.scan(), OSError);
  EXPECT_EQ(c.scan(where).stats["matched"], 4);
}

TEST_F(Catalog, SchemaAndEmptyCatalog) {
  QELCatalog empty(dir.file("*.qel"));
  // A pattern matching nothing gives an empty schema and a scan with all six stats at zero.
  EXPECT_EQ(empty.schema(), nlohmann::ordered_json::object());
  const QueryResult r = empty.scan({{QueryValue(0), QueryValue::array({1, 2})}});
  EXPECT_TRUE(r.rows.empty());
  for (const auto& [k, v] : r.stats.items()) EXPECT_EQ(v, 0) << k;
  EXPECT_EQ(r.stats.size(), 6u);

  QELCatalog c(std::vector<std::string>{make_container(dir, "qcolumnar", "a,b\n1,2\n3,4\n", 1, "x.qel"),
                                        make_container(dir, "qjson", "{\"k\":1}\n", 1, "y.qel")});
  // The kind, columns and names come from the qcolumnar file listed first, not from the qjson one.
  EXPECT_EQ(c.schema().dump(), R"({"files":2,"kind":"qcolumnar","columns":2,"names":["a","b"],"total_rows":4})");
}

TEST(CatalogNum, PredicateValuesAsNumbers) {
  const double inf = HUGE_VAL;
  using J = QueryValue;
  const struct {
    J value;
    std::optional<double> want;
  } cases[] = {
      {J(3), 3.0},          {J(2.5), 2.5},          {J(true), 1.0},        {J("12.5"), 12.5},
      {J("\"12.5\""), 12.5}, {J("\"12.5x"), 12.5},  {J(" 7 \n"), 7.0},      {J("\" 8 \""), 8.0},
      {J("-1e3"), -1000.0}, {J(".5"), 0.5},         {J("5."), 5.0},         {J("Infinity"), inf},
      {J("-INF"), -inf},    {J("\"\xc3\xa9" "4\xc3\xa9"), std::nullopt}, {J("\"4\xc3\xa9"), 4.0},
      {J(""), std::nullopt}, {J("\""), std::nullopt}, {J("\"\""), std::nullopt}, {J("0x10"), std::nullopt},
      {J("1_000"), std::nullopt}, {J("abc"), std::nullopt}, {J(nullptr), std::nullopt},
      {J::array({1}), std::nullopt}, {J("1,5"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_num(c.value), c.want) << c.value.dump();
  // NaN never equals itself, so it is checked with isnan instead of in the table; the mixed case
  // shows the spelling is case-insensitive.
  const auto nan = _num(J("nAn"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace qel
