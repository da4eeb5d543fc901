// The query faults of inexact number handling, on every reader: the
// in-memory reader, the range reader, the remote reader over a loopback
// HTTP server (and the qelremote program with the bounds as JSON numbers),
// the catalog (whose pruning must be exact too: the tables are split in two
// files) and the DuckDB adapter. Each answer must be the rows a plain
// filter of the source keeps.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "readers/arrow_adapter.h"
#include "readers/duckdb_attach.h"
#include "readers/duckdb_connection.h"
#include "readers/qel_catalog.h"
#include "readers/qel_reader.h"
#include "readers/range_reader.h"
#include "readers/remote_qel.h"
#include "readers/tests/container_fixtures.h"
#include "tests/support/exact_query_cases.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/run_program.h"

namespace qel {
namespace {

using readers_testing::make_container;
using testing_support::fault_tables;
using testing_support::FaultQuery;
using testing_support::FaultTable;
using testing_support::LoopbackHttpServer;
using testing_support::plain_filter;
using testing_support::ScratchDir;

std::string line_of(const Row& row) {
  std::string line;
  for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "," : "") + row[i].value_or("");
  return line;
}

std::vector<std::string> lines_of(const std::vector<Row>& rows) {
  std::vector<std::string> lines;
  for (const Row& row : rows) lines.push_back(line_of(row));
  return lines;
}

QueryValue side(const std::string& bound) { return bound.empty() ? QueryValue(nullptr) : QueryValue(bound); }

Where where_of(const FaultQuery& q, const QueryValue& key) {
  if (q.equality) return {{key, QueryValue::array({"=", q.lo})}};
  return {{key, QueryValue::array({side(q.lo), side(q.hi)})}};
}

// The predicates as the qelremote program takes them, the bounds written as
// JSON numbers.
std::string json_of(const FaultQuery& q, std::int64_t col) {
  auto number = [](const std::string& b) { return b.empty() ? std::string("null") : b; };
  const std::string pred = q.equality ? "[\"=\", " + q.lo + "]" : "[" + number(q.lo) + ", " + number(q.hi) + "]";
  return "{\"" + std::to_string(col) + "\": " + pred + "}";
}

std::string described(const FaultTable& t, const FaultQuery& q) {
  return t.name + ": " + q.column + (q.equality ? " = " + q.lo : " in [" + q.lo + ", " + q.hi + "]");
}

// The table's header and rows [first, last) of its data, as a CSV text.
std::string part_of(const std::string& csv, std::size_t first, std::size_t last) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < csv.size();) {
    const std::size_t nl = csv.find('\n', at);
    lines.push_back(csv.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  std::string out = lines[0];
  for (std::size_t k = 1 + first; k < 1 + last && k < lines.size(); ++k) out += lines[k];
  return out;
}

std::size_t data_rows(const std::string& csv) { return static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')) - 1; }

class ExactQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    for (const FaultTable& t : fault_tables()) {
      // Groups of two rows, so that zone maps have something to rule out.
      make_container(*dir_, "qcolumnar", t.csv, 2, t.name + ".qel");
      const std::size_t n = data_rows(t.csv), half = (n + 1) / 2;
      make_container(*dir_, "qcolumnar", part_of(t.csv, 0, half), 2, t.name + "_a.qel");
      make_container(*dir_, "qcolumnar", part_of(t.csv, half, n), 2, t.name + "_b.qel");
    }
    server_ = new LoopbackHttpServer(dir_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static ScratchDir* dir_;
  static LoopbackHttpServer* server_;
};
ScratchDir* ExactQueries::dir_ = nullptr;
LoopbackHttpServer* ExactQueries::server_ = nullptr;

TEST_F(ExactQueries, EveryReaderGivesThePlainFiltersRows) {
  ASSERT_TRUE(server_->running()) << "python3 loopback server did not start";
  for (const FaultTable& t : fault_tables()) {
    const std::string path = dir_->file(t.name + ".qel");
    const QELReader in_memory(path);
    const RangeReader ranged(path);
    RemoteQEL remote(server_->url("/" + t.name + ".qel"));
    const QELCatalog catalog(std::vector<std::string>{dir_->file(t.name + "_a.qel"), dir_->file(t.name + "_b.qel")});
    for (const FaultQuery& q : t.queries) {
      const std::vector<std::string> expected = plain_filter(t, q);
      const std::string what = described(t, q);
      const QueryValue index(in_memory.resolve(q.column));
      EXPECT_EQ(lines_of(in_memory.scan(where_of(q, index)).rows), expected) << "in-memory reader, " << what;
      EXPECT_EQ(lines_of(ranged.scan(where_of(q, QueryValue(q.column))).rows), expected) << "range reader, " << what;
      EXPECT_EQ(lines_of(remote.query(where_of(q, index)).rows), expected) << "remote reader, " << what;
      EXPECT_EQ(lines_of(catalog.scan(where_of(q, QueryValue(q.column))).rows), expected) << "catalog, " << what;

      ArrowReadOptions options;
      options.where = where_of(q, index);
      EXPECT_EQ(read_qel(path, options).table->num_rows(), static_cast<std::int64_t>(expected.size()))
          << "DuckDB adapter, " << what;

      const testing_support::ProgramResult program = testing_support::run_program(
          {std::string(QEL_TEST_BINARY_DIR) + "/bin/qelremote", server_->url("/" + t.name + ".qel"),
           json_of(q, index.get<std::int64_t>())});
      ASSERT_EQ(program.status, 0) << program.err;
      EXPECT_NE(program.out.find("... " + std::to_string(expected.size()) + " matched;"), std::string::npos)
          << "qelremote " << json_of(q, index.get<std::int64_t>()) << ", " << what << "\n" << program.out;
    }
  }
}

// An empty cell of a numeric column is a null in DuckDB, so its SQL leaves
// it out of comparisons and counts it with IS NULL; the column keeps its
// number type, and DuckDB compares its integers exactly.
TEST_F(ExactQueries, EmptyNumericCellsAreNullsInDuckDB) {
  DuckDBConnection db;
  ArrowReadOptions options;
  options.names = {"a", "b", "p"};
  attach_qel(db.get(), "t", dir_->file("empty_cells.qel"), options);
  DuckDBResult result;
  db.query(
      "SELECT typeof(b), typeof(p), count(*) FILTER (b IS NULL), count(*) FILTER (p IS NULL), "
      "count(*) FILTER (b BETWEEN -8 AND 6) FROM t GROUP BY 1, 2",
      result);
  EXPECT_EQ(result_rows_text(result), "[('BIGINT', 'DOUBLE', 1, 1, 2)]");

  options.names = {"id", "qi", "p"};
  attach_qel(db.get(), "e", dir_->file("int64_edges.qel"), options);
  DuckDBResult edges;
  db.query(
      "SELECT count(*) FILTER (qi <= -9223372036854775809), count(*) FILTER (qi >= 9223372036854775806.5), "
      "count(*) FILTER (qi IS NULL) FROM e",
      edges);
  EXPECT_EQ(result_rows_text(edges), "[(0, 1, 1)]");
}

}  // namespace
}  // namespace qel
