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
#include "tests/support/hex_text.h"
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

// A container written before numeric columns kept their empty cells (its
// "qty" column, which has one, was typed text): it still opens, keeps the
// types it was written with, answers by them, and decodes to its bytes.
const char* const kEarlierContainer =
    "51454c020703046d657461004cfd377a585a000004e6d6b44602c0171321011c00df67b22d0100120107060505040302"
    "010002009403940300012c0000b7100289a7d69dd700012b139c0948d21fb6f37d010000000004595a05696e64657800"
    "8c01fd377a585a000004e6d6b44602c0576d21011c001d330864e0006c004f5d001080bc5acdcdf6deac4128f221477f"
    "3f3495ba048813e0a0884363c2318c444f5919a44f39db819ee7a06688bc68e2a28acebd1181d2ca7ca73f9f6855e1d1"
    "9f432db26d06e84e6ba237556ff68f800000680977d98195b0f600016b6da21a8c951fb6f37d010000000004595a0662"
    "6c6f636b730294034128b52ffd241399000002010a010200000000000000050569640a310a978b6c494128b52ffd2417"
    "b9000002010a01020000000000000009096e616d650a616e6e0a0132c1734128b52ffd2418c1000002010a0102000000"
    "000000000a0a70726963650a312e350a7dfb58d34128b52ffd2414a1000002010a01020000000000000006067174790a"
    "340aef4293194128b52ffd241291000002010a0102000000000000000404320a330acb3c4e8e4128b52ffd2413990000"
    "02010a0102000000000000000505626f620a0a85a90c684128b52ffd2429dd00009802010a0102001b1b322e32350a30"
    "2e3130310a020000f9011401f147ed884128b52ffd241291000002010a01020000000000000004040a2d330a4af9c3ab"
    "4128b52ffd241189000002010a010100000000000000030331300a0d030a0a4128b52ffd241189000002010a01010000"
    "0000000000030363790a7f1d35e24128b52ffd241291000002010a01010000000000000004043165330a92830d684128"
    "b52ffd241081000002010a0101000000000000000202370aa0e6c6f2524d4722868230660615ffe4dabddce5d7196a84"
    "90f084b7ec7e6b12990ed0d9a1533601";

TEST(EarlierContainers, ReadAndAnswerByTheTypesTheyWereWrittenWith) {
  ScratchDir dir;
  const std::string path = dir.write("earlier.qel", testing_support::unhex(kEarlierContainer));
  const QELReader reader(path);
  EXPECT_EQ(reader.schema()["coltypes"], nlohmann::ordered_json({"int", "text", "dec", "text"}));
  const auto rows = [&](const char* column, const QueryValue& predicate) {
    return lines_of(reader.scan({{QueryValue(reader.resolve(column)), predicate}}).rows);
  };
  EXPECT_EQ(rows("id", QueryValue::array({"1.5", "1e1"})),
            (std::vector<std::string>{"2,bob,2.25,", "3,,0.1000000000000000001,-3", "10,cy,1e3,7"}));
  EXPECT_EQ(rows("price", QueryValue::array({"=", "0.1000000000000000001"})),
            (std::vector<std::string>{"3,,0.1000000000000000001,-3"}));
  EXPECT_EQ(rows("price", QueryValue::array({"1e3", nullptr})), (std::vector<std::string>{"10,cy,1e3,7"}));
  // "qty" was written as text, so it compares as text: "-3" sorts below "-8".
  EXPECT_EQ(rows("qty", QueryValue::array({"-8", "6"})), (std::vector<std::string>{"1,ann,1.5,4"}));
  const testing_support::ProgramResult decoded =
      testing_support::run_qel({"decompress", path, dir.file("earlier.csv")});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(testing_support::slurp_file(dir.file("earlier.csv")),
            "id,name,price,qty\n1,ann,1.5,4\n2,bob,2.25,\n3,,0.1000000000000000001,-3\n10,cy,1e3,7\n");
}

}  // namespace
}  // namespace qel
