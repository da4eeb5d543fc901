// attach_qel on real DuckDB connections, the qel_duckdb program end to end,
// how result values print, and which OpenSSL a binary linked with Arrow and
// DuckDB ends up calling.
#include "readers/duckdb_attach.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "container/compress.h"
#include "readers/duckdb_connection.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::ScratchDir;

std::string query_text(const DuckDBConnection& db, const std::string& sql) {
  DuckDBResult result;
  db.query(sql, result);
  return result_rows_text(result);
}

class DuckDBAdapter : public ::testing::Test {
 protected:
  ScratchDir dir;
  DuckDBConnection db;

  std::string make(const std::string& name, const std::string& csv) {
    std::string src = dir.write(name + ".csv", csv);
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    o.row_group = 2;
    compress("qcolumnar", src, dir.file(name), o);
    return dir.file(name);
  }
  std::string sample() { return make("s.qel", "10,x,1.5\n11,y,2.5\n12,z,3\n13,it's,-0.25\n"); }
  ProgramResult program(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(QEL_TEST_BINARY_DIR) + "/bin/qel_duckdb"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir.path());
  }
};

TEST_F(DuckDBAdapter, AttachedTableAnswersAnyNumberOfQueries) {
  Stats stats = attach_qel(db.get(), "t", sample());
  EXPECT_EQ(stats["matched"], 4);
  const std::string sql = "SELECT c0, c1 FROM t WHERE c0 BETWEEN 10 AND 11 ORDER BY c0";
  EXPECT_EQ(query_text(db, sql), "[(10, 'x'), (11, 'y')]");
  EXPECT_EQ(query_text(db, sql), "[(10, 'x'), (11, 'y')]");
  EXPECT_EQ(query_text(db, "SELECT sum(c0), sum(c2), count(*) FROM t"), "[(46, 6.75, 4)]");
  EXPECT_EQ(query_text(db, "SELECT typeof(c0), typeof(c1), typeof(c2) FROM t LIMIT 1"),
            "[('BIGINT', 'VARCHAR', 'DOUBLE')]");
}

TEST_F(DuckDBAdapter, PredicatesAndSelectionReachTheRegisteredTable) {
  ArrowReadOptions o;
  o.columns = std::vector<QueryValue>{"c1", "c0"};
  o.where = {{QueryValue("c0"), QueryValue::array({12, nullptr})}};
  o.types = {{"c0", "string"}};
  attach_qel(db.get(), "u", sample(), o);
  EXPECT_EQ(query_text(db, "SELECT * FROM u ORDER BY c0"), "[('z', '12'), (\"it's\", '13')]");
}

TEST_F(DuckDBAdapter, CallerNamesAreQuotedIdentifiersNeverSql) {
  ArrowReadOptions o;
  o.names = {"id", "we\"ird col", "x; DROP TABLE keep"};
  db.execute("CREATE TABLE keep AS SELECT 1 AS k");
  attach_qel(db.get(), "tab\"le; DROP TABLE keep; --", sample(), o);
  EXPECT_EQ(query_text(db, "SELECT \"we\"\"ird col\", \"x; DROP TABLE keep\" FROM \"tab\"\"le; DROP TABLE keep; --\" "
                           "WHERE id = 12"),
            "[('z', 3.0)]");
  EXPECT_EQ(query_text(db, "SELECT k FROM keep"), "[(1,)]");
}

TEST_F(DuckDBAdapter, AFailedReadRegistersNothingAndKeepsAnEarlierTable) {
  std::string path = sample();
  attach_qel(db.get(), "t", path);
  ArrowReadOptions bad;
  bad.types = {{"c1", "int"}};
  EXPECT_THROW(attach_qel(db.get(), "t", path, bad), InvalidValue);
  EXPECT_THROW(attach_qel(db.get(), "fresh", path, bad), InvalidValue);
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM t"), "[(4,)]");
  EXPECT_THROW(db.execute("SELECT * FROM fresh"), RuntimeFailure);
  ArrowReadOptions none;
  none.columns = std::vector<QueryValue>{};
  EXPECT_THROW(attach_qel(db.get(), "empty", path, none), InvalidValue);
  // Re-attaching a name replaces the table.
  ArrowReadOptions some;
  some.where = {{QueryValue(0), QueryValue::array({"=", 12})}};
  attach_qel(db.get(), "t", path, some);
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM t"), "[(1,)]");
}

TEST_F(DuckDBAdapter, NoMatchingRowsGiveAnEmptyTypedTable) {
  ArrowReadOptions o;
  o.where = {{QueryValue(0), QueryValue::array({100, 200})}};
  attach_qel(db.get(), "t", sample(), o);
  EXPECT_EQ(query_text(db, "SELECT * FROM t"), "[]");
  EXPECT_EQ(query_text(db, "SELECT column_type FROM (DESCRIBE t)"), "[('BIGINT',), ('VARCHAR',), ('DOUBLE',)]");
}

TEST_F(DuckDBAdapter, ResultValuesPrintInTheirPythonLikeForms) {
  EXPECT_EQ(query_text(db, "SELECT 1, -2::TINYINT, 12345678901234567890::HUGEINT, 1.50::DECIMAL(4,2)"),
            "[(1, -2, 12345678901234567890, 1.50)]");
  EXPECT_EQ(query_text(db, "SELECT 0.1::DOUBLE, 1e16::DOUBLE, 2.0::FLOAT, 'nan'::DOUBLE"),
            "[(0.1, 1e+16, 2.0, nan)]");
  EXPECT_EQ(query_text(db, "SELECT NULL, true, false, 'it''s', 'a\"b''c', 'tab\there', DATE '2024-01-02'"),
            "[(None, True, False, \"it's\", 'a\"b\\'c', 'tab\\there', '2024-01-02')]");
  EXPECT_EQ(query_text(db, "SELECT 1 WHERE false"), "[]");
}

TEST_F(DuckDBAdapter, ConnectionsNeverFetchExtensions) {
  try {
    db.execute("SELECT * FROM read_csv('https://127.0.0.1:9/x.csv')");
    FAIL() << "an https path needs an extension that must not be fetched";
  } catch (const RuntimeFailure& e) {
    EXPECT_NE(std::string(e.what()).find("httpfs"), std::string::npos) << e.what();
  }
  EXPECT_EQ(query_text(db, "SELECT json_extract('{\"a\": 7}', '$.a')::INT"), "[(7,)]");  // built in
}

TEST(LinkOrder, OpenSslCallsReachDebiansLibcrypto) {
  // Arrow's Parquet library carries a private libcrypto; ours must win.
  for (void* symbol : {reinterpret_cast<void*>(&EVP_Digest), dlsym(RTLD_DEFAULT, "EVP_Digest")}) {
    Dl_info info{};
    ASSERT_NE(dladdr(symbol, &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    EXPECT_NE(std::string(info.dli_fname).find("libcrypto.so.3"), std::string::npos) << info.dli_fname;
  }
}

TEST_F(DuckDBAdapter, ProgramPrintsTheColumnListThenTheQueryResult) {
  sample();
  const std::string schema =
      "schema: [\n{\n\"name\": \"c0\",\n\"qel_type\": \"int\",\n\"duckdb_type\": \"BIGINT\"\n},\n"
      "{\n\"name\": \"c1\",\n\"qel_type\": \"text\",\n\"duckdb_type\": \"VARCHAR\"\n},\n"
      "{\n\"name\": \"c2\",\n\"qel_type\": \"dec\",\n\"duckdb_type\": \"DOUBLE\"\n}\n]\n";
  ProgramResult r = program({"s.qel", "SELECT c0, c1 FROM t WHERE c0 BETWEEN 10 AND 11 ORDER BY c0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, schema + "[(10, 'x'), (11, 'y')]\n");

  r = program({"s.qel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, schema + "[(4,)]\n");

  r = program({"s.qel", "SELEC 1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, schema);
  EXPECT_NE(r.err.find("SELEC"), std::string::npos) << r.err;
}

TEST_F(DuckDBAdapter, ProgramRefusalsAndUsage) {
  ProgramResult r = program({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.rfind("usage: qel_duckdb ", 0), 0u) << r.out;

  dir.write("plain.csv", "1,2\n");
  for (const std::string file : {"plain.csv", "missing.qel"}) {
    r = program({file});
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_EQ(r.out, "") << file;
    EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
  }

  // An empty container (no columns): the column list prints, the table fails.
  make("empty.qel", "");
  r = program({"empty.qel"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "schema: []\n");
}

// What DuckDB spills of a sort past its memory limit goes to a private
// folder in $TMPDIR, removed with the run, never to ".tmp" in the working
// folder; where no such folder can be made ($TMPDIR missing, or a file) it
// spills nowhere: such a sort fails, any other query works. A $TMPDIR whose
// name is not UTF-8 (DuckDB takes UTF-8 names only) serves as any other:
// before, every query there failed ("cannot set temp_directory").
TEST_F(DuckDBAdapter, WhatASortSpillsGoesToAPrivateFolderOrNowhere) {
  sample();
  ScratchDir tmp, holder;
  const std::string latin1 = holder.file("caf\xe9");
  std::filesystem::create_directory(latin1);
  const std::string spilling =
      "SET memory_limit='20MB'; SET threads=1; SELECT count(*) FROM (SELECT * FROM range(3000000) r(i) ORDER BY "
      "hash(i))";
  const std::string program_path = std::string(QEL_TEST_BINARY_DIR) + "/bin/qel_duckdb";
  const auto in_tmp = [&](const std::string& tmpdir, const std::string& sql) {
    return run_program({"/usr/bin/env", "TMPDIR=" + tmpdir, program_path, "s.qel", sql}, dir.path());
  };
  const struct {
    std::string tmpdir, sql, last_line;
    int status;
  } cases[] = {
      {tmp.path(), spilling, "[(3000000,)]", 0},
      {latin1, "SELECT count(*) FROM t", "[(4,)]", 0},
      {latin1, spilling, "[(3000000,)]", 0},
      {dir.file("no such folder"), "SELECT count(*) FROM t", "[(4,)]", 0},
      {dir.file("no such folder"), spilling, "", 1},
      {dir.file("s.qel"), "SELECT count(*) FROM t", "[(4,)]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir + ": " + c.sql);
    const ProgramResult r = in_tmp(c.tmpdir, c.sql);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) EXPECT_NE(r.out.find("\n" + c.last_line + "\n"), std::string::npos) << r.out;
    if (c.status != 0) EXPECT_NE(r.err.find("Out of Memory"), std::string::npos) << r.err;
    EXPECT_EQ(dir.entry_count(), 2u) << "s.csv and s.qel, and nothing DuckDB spilled";
    EXPECT_FALSE(std::filesystem::exists(dir.file(".tmp")));
    EXPECT_EQ(tmp.entry_count(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(latin1));
  }
}

// A database opened, queried and closed in a process whose address-space
// limit leaves it from a few MiB to plenty beyond what it maps: each ends
// with the query's rows or an exception, never by a signal. (DuckDB's
// allocator crashed as the database closed where a worker thread found no
// room for an arena of its own.) Each limit in a child of its own.
TEST(DuckDBUnderMemoryLimits, AQueryEndsWithRowsOrAnExceptionNeverBySignal) {
  std::uint64_t mapped = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) << 10;
  }
  ASSERT_GT(mapped, 0u) << "what this process maps cannot be read";
  enum Outcome { kRows = 0, kRaised = 3, kWrongRows };
  bool answered = false;
  for (std::uint64_t room_mib = 4; room_mib <= 400; room_mib += 4) {
    SCOPED_TRACE(std::to_string(room_mib) + " MiB left");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlim_t cap = static_cast<rlim_t>(mapped + (room_mib << 20));
      const struct rlimit limit { cap, cap };
      if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(kRaised);
      try {
        const DuckDBConnection db;
        const bool right = query_text(db, "SELECT sum(i) FROM range(1000000) r(i)") == "[(499999500000,)]";
        _exit(right ? kRows : kWrongRows);
      } catch (...) {
        _exit(kRaised);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), kWrongRows);
    answered = answered || WEXITSTATUS(status) == kRows;
  }
  EXPECT_TRUE(answered) << "no limit was enough";
}

// DuckDB gets its table from read_qel, so text that is not UTF-8 is refused
// before anything is registered, with the line `qel arrow` prints for it.
TEST_F(DuckDBAdapter, TextThatIsNotUtf8IsRefusedBeforeRegistering) {
  const std::string bad = make("bad.qel", "id,name\n1,caf\xe9\n");
  EXPECT_THROW(attach_qel(db.get(), "t", bad), TextDecodingError);
  EXPECT_THROW(db.execute("SELECT * FROM t"), RuntimeFailure);

  ProgramResult r = program({"bad.qel"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("schema: [", 0), 0u) << r.out;  // printed before the table is read
  EXPECT_EQ(r.err,
            "error: UnicodeDecodeError: column 'c1': a cell is not UTF-8 text, which Arrow requires ('utf-8' codec "
            "can't decode byte 0xe9 in position 3: unexpected end of data)\n");

  make("good.qel", "1,caf\u00e9\n2,\n3,\U0001F600\n");
  r = program({"good.qel", "SELECT c1, length(c1) FROM t ORDER BY c0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[('caf\u00e9', 4), ('', 0), ('\U0001F600', 1)]\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qel
