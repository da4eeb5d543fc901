// Records of another width than a delimited table's are kept in its
// container but are no rows; every program that answers from the table says
// how many there are, whenever there are any: the statistics line of qel
// query and qel sql, qelremote's summary, the note of qel arrow, qel_duckdb,
// qel sql --extract and qel page on standard error, and the catalog's stats.
#include <gtest/gtest.h>

#include <string>

#include "common/printed_forms.h"
#include "readers/qel_catalog.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::LoopbackHttpServer;
using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::run_qel;
using testing_support::ScratchDir;

// Two comment lines before 50 tab-separated records of three fields: the
// table is one column wide, its first line the header and its second a row.
std::string commented_table() {
  std::string tsv = "# exported by the lab\n# columns: id, name, score\n";
  for (int i = 0; i < 50; ++i)
    tsv += std::to_string(i) + "\tn" + std::to_string(i) + "\t" + std::to_string(i % 9) + "\n";
  return tsv;
}

class RecordsOfAnotherWidth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"ragged", commented_table()},
                                     {"even", "id\tv\n1\t2\n3\t4\n"}}) {
      dir_->write(name + ".tsv", text);
      const ProgramResult made = run_qel({"compress", "qcolumnar", dir_->file(name + ".tsv"),
                                          dir_->file(name + ".qel"), "--delim", "\\t", "--keep-queryable"});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    server_ = new LoopbackHttpServer(dir_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  static std::string program(const std::string& name) { return std::string(QEL_TEST_BINARY_DIR) + "/bin/" + name; }

  static ScratchDir* dir_;
  static LoopbackHttpServer* server_;
};

ScratchDir* RecordsOfAnotherWidth::dir_ = nullptr;
LoopbackHttpServer* RecordsOfAnotherWidth::server_ = nullptr;

TEST_F(RecordsOfAnotherWidth, EveryPathSaysHowManyWhenThereAreAny) {
  ASSERT_TRUE(server_->running()) << "python3 loopback server did not start";
  const std::string said = "50 records of another width, not rows";
  const std::string note = "note: " + said + " (kept in the container, in no row of the table)\n";
  for (const bool ragged : {true, false}) {
    const std::string qel = file(ragged ? "ragged.qel" : "even.qel");
    const std::string what = ragged ? "ragged" : "even";

    const ProgramResult query = run_qel({"query", qel});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(query.out, ragged ? "# columns: id, name, score\n" : "1,2\n3,4\n") << what;
    EXPECT_EQ(query.err.find(" | " + said) != std::string::npos, ragged) << query.err;
    EXPECT_EQ(query.err.find("another width") != std::string::npos, ragged) << query.err;

    const ProgramResult sql = run_qel({"sql", qel, ragged ? "SELECT * WHERE c0 >= ''" : "SELECT * WHERE id >= 0"});
    ASSERT_EQ(sql.status, 0) << sql.err;
    EXPECT_EQ(sql.err.find(" | " + said) != std::string::npos, ragged) << sql.err;

    const ProgramResult remote = run_program({program("qelremote"), server_->url("/" + what + ".qel")});
    ASSERT_EQ(remote.status, 0) << remote.err;
    EXPECT_EQ(remote.out.find(" B); " + said + "\n") != std::string::npos, ragged) << remote.out;

    const ProgramResult arrow = run_qel({"arrow", qel, file(what + ".arrow")});
    ASSERT_EQ(arrow.status, 0) << arrow.err;
    EXPECT_EQ(arrow.err, ragged ? note : "") << what;

    const ProgramResult duckdb = run_program({program("qel_duckdb"), qel});
    ASSERT_EQ(duckdb.status, 0) << duckdb.err;
    EXPECT_EQ(duckdb.err, ragged ? note : "") << what;

    const ProgramResult extract = run_qel({"sql", qel, "SELECT *", "--extract", file(what + ".x.qel")});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(extract.err, ragged ? note : "") << what;

    const ProgramResult page = run_qel({"page", qel, file(what + ".html")});
    ASSERT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(page.err, ragged ? note : "") << what;
  }

  // A catalog adds up what the files it scanned keep.
  const QueryResult all = QELCatalog(std::vector<std::string>{file("ragged.qel"), file("even.qel"), file("ragged.qel")})
                              .scan();
  EXPECT_EQ(all.stats["other_width_records"], 100);
  EXPECT_FALSE(QELCatalog(std::vector<std::string>{file("even.qel")}).scan().stats.contains("other_width_records"));
}

}  // namespace
}  // namespace qel
