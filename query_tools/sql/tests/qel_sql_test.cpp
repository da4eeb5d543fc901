// The restricted SQL front end: the dialect as a table of queries and the
// rows they give on a small container, rejected queries, what the reader is
// asked to read, concurrent calls, and `qel sql` end to end.
#include "query_tools/sql/qel_sql.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/errors.h"
#include "query_tools/sql/sql_query.h"
#include "readers/qel_reader.h"
#include "readers/tests/container_fixtures.h"
#include "tests/support/read_calls.h"
#include "tests/support/run_program.h"

namespace qel::sql {
namespace {

using readers_testing::make_container;
using testing_support::ScratchDir;

const std::string CSV =
    "c0,price,name,odd name\n"
    "1,2.5,apple,x\n"
    "2,3.75,banana,y\n"
    "3,1.25,cherry,\n"
    "4,10,date,z\n"
    "5,7.5,elder,x\n"
    "6,0.5,fig,y\n"
    "7,2.5,grape,z\n";

class Sql : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    make_container(*dir_, "qcolumnar", CSV, 2, "t.qel");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string path() { return dir_->file("t.qel"); }
  static ScratchDir* dir_;
};
ScratchDir* Sql::dir_ = nullptr;

TEST_F(Sql, DialectGivesTheRows) {
  const struct {
    const char* query;
    std::vector<Row> rows;
  } cases[] = {
      {"SELECT c0 WHERE c0 BETWEEN 2 AND 4", {{"2"}, {"3"}, {"4"}}},
      {"select c0 where c0 >= 2 and c0 < 5", {{"2"}, {"3"}, {"4"}}},
      {"SELECT c0 WHERE c0 > 2 AND c0 <= 5", {{"3"}, {"4"}, {"5"}}},
      {"SELECT c0 WHERE c0 >= 1 AND c0 <= 5 AND c0 >= 4", {{"4"}, {"5"}}},
      {"SELECT name WHERE price = 2.5", {{"apple"}, {"grape"}}},
      {"SELECT name WHERE price == '2.5' AND c0 != 1", {{"grape"}}},
      {"SELECT name WHERE price <> 2.5 AND price < 2", {{"cherry"}, {"fig"}}},
      {"SELECT name, c0 WHERE name >= 'd' AND name < 'f'", {{"date", "4"}, {"elder", "5"}}},
      {"SELECT \"odd name\", c1 WHERE \"odd name\" = 'x'", {{"x", "2.5"}, {"x", "7.5"}}},
      {"SELECT c3 WHERE name = 'cherry'", {{""}}},
      {"SELECT * WHERE c0 = 6", {{"6", "0.5", "fig", "y"}}},
      {"SELECT c0 WHERE price > 5 AND price < 100", {{"4"}, {"5"}}},
      {"SELECT c0 WHERE c0 BETWEEN 5 AND 2", {}},
      {"SELECT c0 WHERE name < ''", {}},
      {"SELECT c0 WHERE name <= '' AND c0 > 0", {}},
      {"SELECT c0, c0 WHERE c0 = -1e0 ", {}},
      {"  SELECT c0 WHERE c0 >= +6.0e0\n", {{"6"}, {"7"}}},
  };
  for (const auto& c : cases) {
    const SqlResult r = run_sql(path(), c.query);
    EXPECT_EQ(r.result.rows, c.rows) << c.query;
    EXPECT_EQ(r.result.stats["matched"], c.rows.size()) << c.query;
    EXPECT_EQ(r.result.stats["file_size"], std::filesystem::file_size(path())) << c.query;
    EXPECT_TRUE(r.result.stats.contains("file_bytes_read")) << c.query;
  }
}

TEST_F(Sql, QueriesOutsideTheDialectAreRefused) {
  const char* refused[] = {
      "SELECT c0 WHERE c0 = 1; DROP TABLE t",
      "SELECT c0 FROM t WHERE c0 = 1",
      "SELECT c0 FROM '/etc/passwd'",
      "DELETE FROM t",
      "SELECT c0 WHERE c0 = 1 OR c0 = 2",
      "SELECT nosuch WHERE c0 = 1",
      "SELECT c0 WHERE nosuch = 1",
      "SELECT c9",
      "SELECT \"C0\"",
      "SELECT c0 WHERE c0 = 'abc'",
      "SELECT c0 WHERE c0 = 'unterminated",
      "SELECT c0 WHERE read_file('x') = 1",
      "SELECT c0 WHERE c0 BETWEEN 1",
      "SELECT c0 WHERE c0 = 1 ORDER BY c0",
      "SELECT",
      "",
      "SELECT c0 WHERE c0 = 1x",
      "SELECT c0 WHERE 1 = c0",
  };
  for (const char* q : refused) {
    try {
      run_sql(path(), q);
      ADD_FAILURE() << q;
    } catch (const QELError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("sql: ", 0), 0u) << q << ": " << e.what();
    }
  }
  try {
    parse_query("SELECT c0 WHERE c0 = 1; DROP TABLE t");
  } catch (const QELError& e) {
    EXPECT_STREQ(e.what(), "sql: unexpected ';' at position 23");
  }
  // A rejected query reads nothing, so even a missing file is not looked at.
  EXPECT_THROW(run_sql(dir_->file("missing.qel"), "SELECT ; x"), QELError);
  EXPECT_THROW(run_sql(dir_->file("t.qel.src"), "SELECT *"), NotQueryable);
}

TEST_F(Sql, OneRangePerColumnIsPushedDown) {
  // Rows outside the merged range are never read: c0 in [2, 3] lies in the
  // second row group (rows 2 and 3) only.
  const SqlResult r = run_sql(path(), "SELECT name WHERE c0 >= 1 AND c0 <= 3 AND c0 >= 2");
  EXPECT_EQ(r.result.rows, (std::vector<Row>{{"banana"}, {"cherry"}}));
  EXPECT_EQ(r.result.stats["groups_scanned"], 1);
  // A strict bound is read as its inclusive range [1, 4] (groups holding
  // 1, 2-3 and 4-5) and checked on the rows.
  const SqlResult strict = run_sql(path(), "SELECT name WHERE c0 > 1 AND c0 < 4");
  EXPECT_EQ(strict.result.rows, (std::vector<Row>{{"banana"}, {"cherry"}}));
  EXPECT_EQ(strict.result.stats["groups_scanned"], 3);
  EXPECT_EQ(r.reader->column_names(), (std::vector<std::string>{"c0", "price", "name", "odd name"}));
  EXPECT_EQ(r.column_names, (std::vector<std::string>{"name"}));
}

// The columns are named from what the query selected, never from its text:
// by the container's names, in the select list's order, whatever spelling
// or spacing picked them.
TEST(SqlColumnNames, NameEachSelectedColumn) {
  ScratchDir dir;
  const std::string named = make_container(dir, "qcolumnar", CSV, 2, "named.qel");
  const std::string nameless = make_container(dir, "qcolumnar", "1,2.5,apple\n2,3.75,banana\n3,1.25,cherry\n", 2,
                                              "nameless.qel");
  const std::string json = make_container(dir, "qjson", "{\"k\":\"a\",\"v\":1}\n{\"k\":\"b\",\"v\":2}\n", 2,
                                          "j.qel");
  const std::vector<std::string> all{"c0", "price", "name", "odd name"};
  const struct {
    std::string path, query;
    std::vector<std::string> names;
  } cases[] = {
      {named, "SELECT price", {"price"}},
      {named, "SELECT name, \"odd name\"", {"name", "odd name"}},
      {named, "SELECT \"odd name\", price WHERE c0 = 1", {"odd name", "price"}},
      {named, "SELECT name,price", {"name", "price"}},
      {named, "select\n  c1 ,c2\nwhere c0 between 1 and 2", {"price", "name"}},
      {named, "SELECT c3, c0, c3", {"odd name", "c0", "odd name"}},
      {named, "SELECT *", all},
      {named, "SELECT * WHERE c0 = 99", all},
      {named, "SELECT price WHERE name = 'nosuch'", {"price"}},
      {nameless, "SELECT c2, c0", {"c2", "c0"}},
      {nameless, "SELECT * WHERE c0 >= 2", {"c0", "c1", "c2"}},
      {json, "SELECT v, k", {"v", "k"}},
      {json, "SELECT *", {"k", "v"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_sql(c.path, c.query).column_names, c.names) << c.query;
}

// `qel sql --extract` writes those names as the new table's header, so the
// extract answers to them.
TEST(SqlColumnNames, ExtractAnswersToTheSelectedNames) {
  using testing_support::run_qel;
  ScratchDir dir;
  const std::string src = make_container(dir, "qcolumnar", "Organization Name,n\nAcme,1\nBeta,2\n", 100, "s.qel");
  const struct {
    std::string query, csv;
  } cases[] = {
      {"SELECT n", "n\r\n1\r\n2\r\n"},
      {"SELECT n, \"Organization Name\"", "n,Organization Name\r\n1,Acme\r\n2,Beta\r\n"},
      {"SELECT \"Organization Name\" WHERE n = 1", "Organization Name\r\nAcme\r\n"},
      {"SELECT *", "Organization Name,n\r\nAcme,1\r\nBeta,2\r\n"},
  };
  for (const auto& c : cases) {
    const std::string out = dir.file("e.qel"), csv = dir.file("e.csv");
    std::filesystem::remove(out);
    const auto extract = run_qel({"sql", src, c.query, "--extract", out});
    ASSERT_EQ(extract.status, 0) << c.query << extract.err;
    ASSERT_EQ(run_qel({"decompress", out, csv}).status, 0) << c.query;
    EXPECT_EQ(testing_support::slurp_file(csv), c.csv) << c.query;
  }
  const auto by_name = run_qel({"query", dir.file("e.qel"), "--eq", "Organization Name:Beta"});
  EXPECT_EQ(by_name.status, 0) << by_name.err;
  EXPECT_EQ(by_name.out, "Beta,2\n");
}

// A query naming many columns of a table named in its header record, in
// double quotes or not, reads that record (a block of every column) no more
// often than a query naming one, and gives the rows those names pick. Each
// quoted name read the record again: 40 conditions on 40 columns made some
// 1,600 more reads.
TEST(SqlColumnNames, ManyNamesReadTheHeaderRecordOnce) {
  constexpr int kColumns = 40;
  ScratchDir dir;
  std::string csv;
  for (int c = 0; c < kColumns; ++c) csv += (c ? ",n" : "n") + std::to_string(c);
  csv += "\n";
  for (int row = 1; row <= 3; ++row) {
    for (int c = 0; c < kColumns; ++c) csv += (c ? "," : "") + std::to_string(row * (c + 1));
    csv += "\n";
  }
  const std::string path = make_container(dir, "qcolumnar", csv, 2, "wide.qel");
  if (!testing_support::read_calls()) GTEST_SKIP() << "this kernel counts no read calls (/proc/self/io)";
  // Every column of the second row, in quotes for even columns.
  std::string every = "SELECT n0 WHERE ";
  for (int c = 0; c < kColumns; ++c) {
    const std::string name = "n" + std::to_string(c);
    every += (c ? " AND " : "") + (c % 2 ? name : "\"" + name + "\"") + " = " + std::to_string(2 * (c + 1));
  }
  // The read calls of planning `query` and the rows it gives.
  const auto reads_of = [&](const std::string& query, std::uint64_t& reads) {
    const std::uint64_t before = *testing_support::read_calls();
    std::vector<Row> rows;
    {
      SqlRun run(path, query);
      reads = *testing_support::read_calls() - before;
      run.each([&](Row&& row) { rows.push_back(std::move(row)); });
    }
    return rows;
  };
  std::uint64_t one = 0, all = 0;
  EXPECT_EQ(reads_of("SELECT n0 WHERE \"n1\" = 4", one), std::vector<Row>{{"2"}});
  EXPECT_EQ(reads_of(every, all), std::vector<Row>{{"2"}});
  EXPECT_LT(all, one + kColumns) << one << " read calls for one name, " << all << " for " << kColumns;
}

TEST_F(Sql, ConcurrentCallsOnOneContainer) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(8, 0);
  for (std::size_t t = 0; t < counts.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        counts[t] += run_sql(path(), "SELECT c0 WHERE c0 >= " + std::to_string(t % 7 + 1)).result.rows.size();
    });
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < counts.size(); ++t) EXPECT_EQ(counts[t], 20 * (7 - t % 7)) << t;
}

TEST_F(Sql, QelSqlCommand) {
  using testing_support::run_qel;
  const auto rows = run_qel({"sql", path(), "SELECT c0 WHERE c0 >= 2 AND c0 < 5"});
  EXPECT_EQ(rows.status, 0) << rows.err;
  EXPECT_EQ(rows.out, "2\n3\n4\n");
  EXPECT_EQ(rows.err.rfind("# matched 3 rows | ", 0), 0u) << rows.err;

  const auto rejected = run_qel({"sql", path(), "SELECT c0; DROP TABLE t"});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_TRUE(rejected.out.empty());
  EXPECT_EQ(rejected.err, "error: QELError: sql: unexpected ';' at position 10\n");

  const auto not_queryable = run_qel({"sql", dir_->file("t.qel.src"), "SELECT *"});
  EXPECT_EQ(not_queryable.status, 3);
  EXPECT_NE(not_queryable.err.find("t.qel.src can't be searched"), std::string::npos) << not_queryable.err;

  const std::string out = dir_->file("q.qel");
  const auto extract = run_qel({"sql", path(), "SELECT c0 WHERE c0 BETWEEN 1 AND 5", "--extract", out});
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_NE(extract.out.find("extracted 5 matching rows -> " + out + "  (a new verified, queryable .qel)\n"),
            std::string::npos)
      << extract.out;
  ASSERT_EQ(run_qel({"decompress", out, dir_->file("q.csv")}).status, 0);
  EXPECT_EQ(testing_support::slurp_file(dir_->file("q.csv")), "c0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n");
}

// A wide answer: 1,000 rows, each its one-digit column selected 8,000 times
// (8,000,000 cells, 16 MB printed). Collected as rows before any was
// printed or written, it took `qel sql` some 300 MiB more than a one-row
// answer, and `qel sql --extract` as much more than compressing the rows it
// writes; printed and extracted as it is found, it takes a few MiB more.
constexpr int kWideRows = 1000;
constexpr int kWideRepeats = 8000;
constexpr std::uint64_t kWideAnswerBoundKib = 96 * 1024;

class SqlWideAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string csv = "id,k\n";
    for (int i = 0; i < kWideRows; ++i) csv += std::to_string(i) + "," + std::to_string(i % 10) + "\n";
    dir_.write("wide.csv", csv);
    ASSERT_EQ(testing_support::run_qel(
                  {"compress", "qcolumnar", dir_.file("wide.csv"), dir_.file("wide.qel"), "--keep-queryable"})
                  .status,
              0);
    query_ = "SELECT k";
    for (int i = 1; i < kWideRepeats; ++i) query_ += ",k";
  }

  // The rows printed: each row's digit kWideRepeats times.
  static std::string printed() {
    std::string text;
    for (int r = 0; r < kWideRows; ++r) {
      const char digit = static_cast<char>('0' + r % 10);
      for (int c = 0; c < kWideRepeats; ++c) {
        if (c) text += ',';
        text += digit;
      }
      text += '\n';
    }
    return text;
  }

  ScratchDir dir_;
  std::string query_;
};

TEST_F(SqlWideAnswer, IsPrintedWithTheMemoryOfARow) {
  using testing_support::run_qel;
  const auto one_row = run_qel({"sql", dir_.file("wide.qel"), "SELECT k WHERE id = 5"});
  ASSERT_EQ(one_row.status, 0) << one_row.err;
  EXPECT_EQ(one_row.out, "5\n");
  const auto wide = run_qel({"sql", dir_.file("wide.qel"), query_});
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_TRUE(wide.out == printed()) << wide.out.substr(0, 200);
  EXPECT_EQ(wide.err.rfind("# matched 1,000 rows | ", 0), 0u) << wide.err;
  EXPECT_LT(wide.peak_rss_kb, one_row.peak_rss_kb + kWideAnswerBoundKib)
      << "KiB for one row: " << one_row.peak_rss_kb << ", for the wide answer: " << wide.peak_rss_kb;
}

TEST_F(SqlWideAnswer, IsExtractedWithTheMemoryOfARow) {
  using testing_support::run_qel;
  const auto extract = run_qel({"sql", dir_.file("wide.qel"), query_, "--extract", dir_.file("e.qel")});
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_NE(extract.out.find("extracted 1,000 matching rows -> " + dir_.file("e.qel")), std::string::npos)
      << extract.out;
  ASSERT_EQ(run_qel({"decompress", dir_.file("e.qel"), dir_.file("e.csv")}).status, 0);
  std::string header = "k";
  for (int i = 1; i < kWideRepeats; ++i) header += ",k";
  std::string csv = printed();
  for (std::size_t at = csv.find('\n'); at != std::string::npos; at = csv.find('\n', at + 2)) csv.insert(at, "\r");
  EXPECT_TRUE(testing_support::slurp_file(dir_.file("e.csv")) == header + "\r\n" + csv);
  // What compressing those rows takes by itself, in the same way.
  const auto compress =
      run_qel({"compress", "qcolumnar", dir_.file("e.csv"), dir_.file("again.qel"), "--keep-queryable", "--quoted"});
  ASSERT_EQ(compress.status, 0) << compress.err;
  EXPECT_LT(extract.peak_rss_kb, compress.peak_rss_kb + kWideAnswerBoundKib)
      << "KiB to compress the rows: " << compress.peak_rss_kb << ", to extract them: " << extract.peak_rss_kb;
}

}  // namespace
}  // namespace qel::sql
