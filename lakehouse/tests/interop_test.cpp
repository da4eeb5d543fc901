// The bridge against other implementations: Parquet and ORC files written
// elsewhere, pyarrow rebuilding the typed table from our CSV and sidecar,
// and DuckDB reading a Parquet file it wrote next to the bridge's rebuild.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include "common/file_io.h"
#include "lakehouse/parquet_bridge.h"
#include "readers/duckdb_attach.h"
#include "readers/duckdb_connection.h"
#include "tests/support/arrow_tables.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing_support::make_table;
using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::ScratchDir;
using testing_support::write_parquet;

// Files from outside the project, in shared/data beside the checkout.
fs::path shared_data() {
  for (const char* up : {"/../shared/data", "/../../shared/data"}) {
    fs::path p = fs::path(QEL_TEST_SOURCE_DIR + std::string(up));
    if (fs::is_directory(p)) return fs::canonical(p);
  }
  return {};
}

std::string query_text(const DuckDBConnection& db, const std::string& sql) {
  DuckDBResult result;
  db.query(sql, result);
  return result_rows_text(result);
}

class Interop : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(Interop, FilesWrittenElsewhereComeBackEqualOrFailAsDocumented) {
  const fs::path data = shared_data();
  if (data.empty()) GTEST_SKIP() << "shared/data is not beside this checkout";
  struct Case {
    std::string file;
    bool typed_equal;  // false: a documented loss (NaN, null texts, binary, decimal) or no CSV form
  };
  for (const Case& c : std::vector<Case>{
           {"parquet/alltypes_plain.parquet", false},  // binary columns come back as strings
           {"parquet/alltypes_dictionary.parquet", false},
           {"parquet/delta_encoding_required_column.parquet", true},
           {"parquet/int32_with_null_pages.parquet", true},
           {"parquet/byte_stream_split.zstd.parquet", true},
           {"orc/TestOrcFile.testDate1900.orc", true},
           {"orc/orc_index_int_string.orc", true},
           {"orc/over1k_bloom.orc", false},
           {"orc/decimal.orc", false},
       }) {
    const std::string src = (data / c.file).string();
    const std::string out = dir.file(fs::path(c.file).filename().string() + ".qel");
    ToQelResult r = to_qel(src, out);
    auto source = read_table(src);
    EXPECT_EQ(r.rows, source->num_rows()) << c.file;
    // The container always holds the table CSV exactly.
    const std::string csv = from_qel_csv(out, dir.file("x.csv"));
    ASSERT_EQ(run_program({std::string(QEL_TEST_BINARY_DIR) + "/bin/qel", "decompress", out, dir.file("y.csv")}).status, 0);
    EXPECT_EQ(read_file(csv), read_file(dir.file("y.csv"))) << c.file;
    if (!c.typed_equal) continue;
    auto back = from_qel_table(out);
    EXPECT_TRUE(same_table_values(*back, *source)) << c.file << "\n" << source->schema()->ToString() << "\n---\n"
                                              << back->schema()->ToString();
  }
}

TEST_F(Interop, NestedOrcColumnsHaveNoCsvForm) {
  const fs::path data = shared_data();
  if (data.empty()) GTEST_SKIP() << "shared/data is not beside this checkout";
  EXPECT_THROW(to_qel((data / "orc/TestOrcFile.test1.orc").string(), dir.file("n.qel")), Error);
  EXPECT_FALSE(path_exists(dir.file("n.qel")));
  EXPECT_FALSE(path_exists(dir.file("n.qel.schema.json")));
}

// pyarrow rebuilds the table from our CSV and sidecar on its own and
// compares it with its own read of the source Parquet file.
const char* PYARROW_CHECK = R"(
import json, sys, pyarrow as pa, pyarrow.csv as csv, pyarrow.parquet as pq
src, csv_path, sidecar = sys.argv[1:]
schema = json.load(open(sidecar))
names = [c["name"] for c in schema["columns"]]
types = {c["name"]: pa.type_for_alias(c["type"]) for c in schema["columns"]}
table = csv.read_csv(csv_path, read_options=csv.ReadOptions(column_names=names),
                     convert_options=csv.ConvertOptions(column_types=types))
source = pq.read_table(src)
if not table.equals(source):
    print(table.schema, source.schema, table.to_pylist()[:3], source.to_pylist()[:3], sep="\n")
    sys.exit(1)
print(table.num_rows)
)";

std::shared_ptr<arrow::Table> mixed_table() {
  return make_table({
      {"id", arrow::int64(), "[5, -7, 9000000000, 0]"},
      {"price", arrow::float64(), "[0.1, 2.5e-10, -1e300, 3]"},
      {"small", arrow::float32(), "[0.1, -0.5, 1e-7, 2]"},
      {"name", arrow::utf8(), R"(["plain", "comma, \"q\"", "\u00e9\u6f22\ud83d\ude00", "x"])"},
      {"flag", arrow::boolean(), "[true, null, false, true]"},
      {"day", arrow::date32(), "[19000, null, -3, 0]"},
      {"at", arrow::timestamp(arrow::TimeUnit::MICRO), R"(["2024-05-06 07:08:09.123456", null, "1960-01-01 00:00:00", "1970-01-01 00:00:00.000001"])"},
      {"count", arrow::uint32(), "[1, 2, null, 4294967295]"},
  });
}

TEST_F(Interop, PyarrowRebuildsTheSameTableFromOurCsvAndSidecar) {
  write_parquet(*mixed_table(), dir.file("m.parquet"), 2);
  to_qel(dir.file("m.parquet"), dir.file("m.qel"));
  from_qel_csv(dir.file("m.qel"));
  ProgramResult py = run_program({"/usr/bin/env", "python3", "-c", PYARROW_CHECK, dir.file("m.parquet"),
                                  dir.file("m.qel.csv"), dir.file("m.qel.schema.json")});
  EXPECT_EQ(py.status, 0) << py.out << py.err;
  EXPECT_EQ(py.out, "4\n");
}

// pyarrow writes a multi-row-group Parquet file of its own (dictionary
// pages, statistics, its stored schema).
const char* PYARROW_WRITE = R"(
import sys, datetime, pyarrow as pa, pyarrow.parquet as pq
n = 1000
t = pa.table({
    "k": pa.array(range(n), pa.int32()),
    "name": pa.array(["n%d" % (i % 17) for i in range(n)]),
    "v": pa.array([i / 8 for i in range(n)], pa.float64()),
    "at": pa.array([datetime.datetime(2024, 1, 1) + datetime.timedelta(seconds=37 * i) for i in range(n)],
                   pa.timestamp("us")),
    "maybe": pa.array([None if i % 4 == 0 else i for i in range(n)], pa.int64()),
})
pq.write_table(t, sys.argv[1], row_group_size=128, compression="zstd")
print(pq.ParquetFile(sys.argv[1]).metadata.num_row_groups)
)";

TEST_F(Interop, PyarrowWrittenMultiRowGroupParquetComesBackEqual) {
  ProgramResult py = run_program({"/usr/bin/env", "python3", "-c", PYARROW_WRITE, dir.file("p.parquet")});
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out, "8\n");
  ToQelResult r = to_qel(dir.file("p.parquet"), std::nullopt, 100, {"name", "k"});
  EXPECT_EQ(r.out, dir.file("p.qel"));
  auto back = from_qel_table(r.out);
  EXPECT_EQ(back->num_rows(), 1000);
  // Clustered: the same rows, in the order of name, then k.
  DuckDBConnection db;
  const std::string ours = dir.file("back.parquet");
  auto out = testing_support::arrow_ok(arrow::io::FileOutputStream::Open(ours));
  testing_support::arrow_ok(parquet::arrow::WriteTable(*back, arrow::default_memory_pool(), out));
  testing_support::arrow_ok(out->Close());
  const std::string theirs = dir.file("p.parquet");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM (SELECT * FROM '" + theirs + "' EXCEPT ALL SELECT * FROM '" + ours +
                               "')"),
            "[(0,)]");
  auto combined = testing_support::arrow_ok(back->CombineChunks());
  const auto& names = static_cast<const arrow::StringArray&>(*combined->GetColumnByName("name")->chunk(0));
  const auto& keys = static_cast<const arrow::Int32Array&>(*combined->GetColumnByName("k")->chunk(0));
  for (std::int64_t i = 1; i < combined->num_rows(); ++i) {
    auto before = std::make_pair(names.GetView(i - 1), keys.Value(i - 1));
    auto now = std::make_pair(names.GetView(i), keys.Value(i));
    ASSERT_LT(before, now) << "row " << i;
  }
}

TEST_F(Interop, DuckDBsOwnParquetSurvivesTheRoundTrip) {
  DuckDBConnection db;
  const std::string theirs = dir.file("duck.parquet");
  db.execute("COPY (SELECT i AS id, (i * 0.25)::DOUBLE AS x, 'n' || (i % 7) AS s, DATE '2020-01-01' + (i % 400)::INT AS d, "
             "CASE WHEN i % 5 = 0 THEN NULL ELSE i % 3 = 0 END AS b FROM range(0, 5000) t(i)) TO '" + theirs +
             "' (FORMAT parquet, ROW_GROUP_SIZE 1000)");
  to_qel(theirs, dir.file("duck.qel"), 700);
  auto back = from_qel_table(dir.file("duck.qel"));
  EXPECT_TRUE(same_table_values(*back, *read_table(theirs)));
  // DuckDB reads the rebuild, written as Parquet, and finds no row missing
  // or added.
  const std::string ours = dir.file("back.parquet");
  auto out = testing_support::arrow_ok(arrow::io::FileOutputStream::Open(ours));
  testing_support::arrow_ok(parquet::arrow::WriteTable(*back, arrow::default_memory_pool(), out));
  testing_support::arrow_ok(out->Close());
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM (SELECT * FROM '" + theirs + "' EXCEPT ALL SELECT * FROM '" + ours +
                               "')"),
            "[(0,)]");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM (SELECT * FROM '" + ours + "' EXCEPT ALL SELECT * FROM '" + theirs +
                               "')"),
            "[(0,)]");
  // And DuckDB queries the container itself: strings are their values, read
  // out of the CSV's quotes, numbers are numbers.
  attach_qel(db.get(), "c", dir.file("duck.qel"));
  EXPECT_EQ(query_text(db, "SELECT count(*), sum(c0), min(c2) FROM c"), "[(5000, 12497500, 'n0')]");
}

TEST_F(Interop, AllTextFirstRowAboveDigitStringsIsNoHeaderForQueries) {
  // The codec's header rule would take row 0 for a header: all its cells are
  // filled and none is a number. The table's CSV has no
  // header line, and the bridge says so, so row 0 stays a row for queries.
  write_parquet(*make_table({{"label", arrow::utf8(), R"(["alpha", "1", "2"])"},
                             {"code", arrow::utf8(), R"(["beta", "10", "20"])"}}),
                dir.file("h.parquet"));
  to_qel(dir.file("h.parquet"), dir.file("h.qel"));
  DuckDBConnection db;
  attach_qel(db.get(), "h", dir.file("h.qel"));
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM h"), "[(3,)]");
  EXPECT_EQ(query_text(db, "SELECT c0 FROM h LIMIT 1"), "[('alpha',)]");
}

TEST(BridgeLinkOrder, OpenSslCallsReachDebiansLibcryptoBesideParquet) {
  // libparquet, which this binary uses, carries a private libcrypto.
  for (void* symbol : {reinterpret_cast<void*>(&EVP_Digest), dlsym(RTLD_DEFAULT, "EVP_Digest")}) {
    Dl_info info{};
    ASSERT_NE(dladdr(symbol, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libcrypto.so.3"), std::string::npos) << info.dli_fname;
  }
}

TEST(BridgeLinkOrder, LibcurlBoundOnFirstUseUsesDebiansOpenSsl) {
  // libcurl comes later, by dlopen, with Debian's libssl; their OpenSSL
  // calls are looked up in the process's global scope, where Debian's
  // libcrypto must stand before libparquet. The loader's own report of every
  // binding it makes shows where each went.
  const std::string probe = std::string(QEL_TEST_BINARY_DIR) + "/tests/curl_beside_parquet_probe";
  ProgramResult bound = run_program({"/usr/bin/env", "LD_DEBUG=bindings", probe});
  ASSERT_EQ(bound.status, 0) << bound.err.substr(0, 2000);
  ASSERT_EQ(bound.out, "int64\n");
  for (const char* library : {"libparquet.so", "libcurl.so.4", "libssl.so.3"})
    ASSERT_NE(bound.err.find(library), std::string::npos) << library;
  std::istringstream lines(bound.err);
  std::size_t wrong = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t from = line.find("binding file "), to = line.find(" to ");
    if (from == std::string::npos || to == std::string::npos) continue;
    const std::string binder = line.substr(from, to - from);
    const bool openssl_user = binder.find("/libcurl.so") != std::string::npos ||
                              binder.find("/libssl.so") != std::string::npos ||
                              binder.find("/libcrypto.so") != std::string::npos;
    if (openssl_user && line.find("libparquet", to) != std::string::npos && wrong++ < 3) ADD_FAILURE() << line;
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace qel
