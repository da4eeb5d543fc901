// `qel query` end to end on containers made by the real codecs: printed rows,
// the cut note, the statistics line, extraction to a new container, the
// refusals and their statuses, and vcf region extraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include "tests/support/copied_install.h"
#include "tests/support/exact_query_cases.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/run_program.h"

namespace qel::testing_support {
namespace {

const std::string CSV =
    "id,ts,name,price\n"
    "1,100,abc,1.5\n"
    "2,200,b\"q,2.5\n"
    "3,300,abc,3\n"
    "4,400,x\xe9,4\n"
    "5,500,a:b,5\n"
    "12,150,abc,6\n";

const std::string NOT_QUERYABLE_TAIL =
    " is not a queryable QEL file; re-compress with `qel compress qcolumnar ...` (CSV) or `qel compress qjson "
    "...` (NDJSON)\n";

const std::regex STATS_LINE(
    R"(# matched [0-9,]+ rows \| scanned \d+/\d+ row-groups \(skipped \d+\) \| read [0-9,]+/[0-9,]+ block bytes \(\d+x less I/O than full decode\)
)");

class QueryCommand : public ::testing::Test {
 protected:
  ScratchDir dir;
  ScratchDir tmp;  // the programs' temporary folder, to spot leftovers

  void SetUp() override {
    setenv("TMPDIR", tmp.path().c_str(), 1);
    dir.write("t.csv", CSV);
    ASSERT_EQ(run({"compress", "qcolumnar", "t.csv", "t.qel", "--keep-queryable", "--row-group", "2"}).status, 0);
  }
  void TearDown() override {
    EXPECT_EQ(tmp.entry_count(), 0u) << "temporary files left behind";
    unsetenv("TMPDIR");
  }
  ProgramResult run(const std::vector<std::string>& args) { return run_qel(args, dir.path()); }
  bool exists(const std::string& name) { return std::filesystem::exists(dir.file(name)); }
};

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "] ";
  return s;
}

TEST_F(QueryCommand, PrintedRowsCutNoteAndStatistics) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, "1,100,abc,1.5\n2,200,b\"q,2.5\n3,300,abc,3\n4,400,x\xe9,4\n5,500,a:b,5\n12,150,abc,6\n"},
      {{"--where", "0:2:4", "--select", "1,0"}, "200,2\n300,3\n400,4\n"},
      {{"--where", "ts:150:300", "--limit", "2"}, "2,200,b\"q,2.5\n3,300,abc,3\n... (3 rows total; showing 2)\n"},
      {{"--where", "ts::150"}, "1,100,abc,1.5\n12,150,abc,6\n"},
      {{"--where", "price:4:", "--select", "name"}, "x\xe9\n""a:b\n""abc\n"},
      {{"--eq", "name:a:b"}, "5,500,a:b,5\n"},
      {{"--eq", "name:abc", "--select", "0,0,-1"}, "1,1,1.5\n3,3,3\n12,12,6\n"},
      // An equality filter replaces a range on the same column; a later range the earlier one.
      {{"--where", "0:1:5", "--eq", "0:12", "--select", "0"}, "12\n"},
      {{"--where", "0:1:5", "--where", "id:3:4", "--select", "id"}, "3\n4\n"},
      {{"--select", "", "--where", "0:1:1"}, "1,100,abc,1.5\n"},
      {{"--where", "0:1:3", "--limit", "3"}, "1,100,abc,1.5\n2,200,b\"q,2.5\n3,300,abc,3\n"},
      {{"--where", "0:1:3", "--limit", "0"}, "... (3 rows total; showing 0)\n"},
      // A negative limit -N prints every row but the last N, then the cut
      // note, which always follows it (also when no row is left out).
      {{"--limit", "-2", "--select", "0"}, "1\n2\n3\n4\n... (6 rows total; showing -2)\n"},
      {{"--where", "0:1:3", "--limit=-1", "--select", "0"}, "1\n2\n... (3 rows total; showing -1)\n"},
      {{"--where", "0:1:3", "--limit", "-3", "--select", "0"}, "... (3 rows total; showing -3)\n"},
      {{"--where", "0:1:3", "--limit", "-5", "--select", "0"}, "... (3 rows total; showing -5)\n"},
      {{"--where", "0:1:3", "--limit", "-9223372036854775808", "--select", "0"},
       "... (3 rows total; showing -9223372036854775808)\n"},
      {{"--eq", "name:zzz", "--limit", "-1"}, "... (0 rows total; showing -1)\n"},
      {{"--eq", "name:zzz"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"query", "t.qel"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = run(args);
    EXPECT_EQ(r.status, 0) << joined(args) << r.err;
    EXPECT_EQ(r.out, c.out) << joined(args);
    EXPECT_TRUE(std::regex_match(r.err, STATS_LINE)) << joined(args) << r.err;
  }
  ProgramResult all = run({"query", "t.qel", "--where", "0:2:3"});
  EXPECT_EQ(all.err.rfind("# matched 2 rows | scanned ", 0), 0u) << all.err;
}

// A wide answer: 1,000 rows, each its one-digit column selected 8,000 times
// (8,000,000 cells, 16 MB printed). Kept as rows until the scan ended, the
// rows a large or negative limit prints took some 300 MiB more than a
// one-row answer; kept as their text, past its first MiB in a temporary file
// (gone once printed), they take a few MiB more. Printed whole, cut from the
// end, or cut after the first rows, as before.
TEST_F(QueryCommand, WideAnswersArePrintedWithTheMemoryOfARow) {
  constexpr int kRows = 1000, kRepeats = 8000;
  constexpr std::uint64_t kWideAnswerBoundKib = 96 * 1024;
  std::string csv = "id,k\n";
  for (int i = 0; i < kRows; ++i) csv += std::to_string(i) + "," + std::to_string(i % 10) + "\n";
  dir.write("wide.csv", csv);
  ASSERT_EQ(run({"compress", "qcolumnar", "wide.csv", "wide.qel", "--keep-queryable"}).status, 0);
  std::string select = "k";
  for (int i = 1; i < kRepeats; ++i) select += ",k";
  std::vector<std::string> lines;
  for (int r = 0; r < kRows; ++r) {
    std::string line(2 * kRepeats, ',');
    for (int c = 0; c < kRepeats; ++c) line[2 * static_cast<std::size_t>(c)] = static_cast<char>('0' + r % 10);
    line.back() = '\n';
    lines.push_back(line);
  }
  const auto first = [&](int n) {
    std::string text;
    for (int r = 0; r < n; ++r) text += lines[static_cast<std::size_t>(r)];
    return text;
  };
  const ProgramResult one_row = run({"query", "wide.qel", "--eq", "id:5", "--select", "k"});
  ASSERT_EQ(one_row.status, 0) << one_row.err;
  EXPECT_EQ(one_row.out, "5\n");
  const struct {
    std::string limit, out;
  } cases[] = {
      {"100000", first(kRows)},
      {"999", first(kRows - 1) + "... (1,000 rows total; showing 999)\n"},
      {"-1", first(kRows - 1) + "... (1,000 rows total; showing -1)\n"},
      {"-998", first(2) + "... (1,000 rows total; showing -998)\n"},
      {"2", first(2) + "... (1,000 rows total; showing 2)\n"},
      {"3", first(3) + "... (1,000 rows total; showing 3)\n"},
  };
  for (const auto& c : cases) {
    const ProgramResult wide = run({"query", "wide.qel", "--select", select, "--limit", c.limit});
    ASSERT_EQ(wide.status, 0) << c.limit << wide.err;
    EXPECT_TRUE(wide.out == c.out) << c.limit << ": " << wide.out.substr(0, 100) << " ... "
                                   << wide.out.substr(wide.out.size() - std::min<std::size_t>(wide.out.size(), 100));
    EXPECT_TRUE(std::regex_match(wide.err, STATS_LINE)) << c.limit << wide.err;
    EXPECT_LT(wide.peak_rss_kb, one_row.peak_rss_kb + kWideAnswerBoundKib)
        << c.limit << ": KiB for one row: " << one_row.peak_rss_kb << ", for the wide answer: " << wide.peak_rss_kb;
  }
}

// A table compressed with the default flags answers the rows CSV readers
// read: quoted fields read as such when the input shows them (whole-file,
// streaming and through the automatic choice), a first line of text named
// the header, a byte order mark no part of the first name. --no-header,
// --header and --quoted say outright what the rule would guess. Every
// container decompresses to its input.
TEST_F(QueryCommand, CompressedTablesAnswerTheRowsCsvReadersRead) {
  std::string smiths = "id,name,score\r\n";
  for (int i = 0; i < 300; ++i)
    smiths += std::to_string(i) + "," + (i % 4 == 0 ? "\"Smith, John\"" : "Ann") + "," + std::to_string(i % 7) + "\r\n";
  const std::string text = "name,city\nann,oslo\nbob,rome\n";
  // Split at every delimiter, the comment's lines would be rows of the
  // table's width; read as CSV readers read it, there are two.
  const std::string comment = "id,comment\n1,\"Thanks\nTried it on Linux, fine.\nAnd on Windows, fine.\"\n"
                              "2,\"Looks good, merging.\"\n";
  const std::string ragged = "id,name,city\n1,\"Smith, J\",NY\n2,\"Doe, A\"\n3,\"Roe, B\"\n";
  const std::string index = ",price,city\n0,10,paris\n1,9,rome\n2,100,oslo\n";  // a data frame's index column
  const struct {
    const char* name;
    std::string csv;
    std::vector<std::string> compress;  // words after the domain's place
    std::vector<std::string> query;     // words after the container
    std::string out;
    bool detected;  // the summary says quoted fields were found
  } cases[] = {
      {"quoted commas", smiths, {"qcolumnar"}, {"--where", "id:0:299", "--limit", "0"},
       "... (300 rows total; showing 0)\n", true},
      {"quoted commas, one named", smiths, {"qcolumnar"}, {"--eq", "name:Smith, John", "--where", "id:0:8"},
       "0,Smith, John,0\n4,Smith, John,4\n8,Smith, John,1\n", true},
      {"quoted commas, streaming", smiths, {"qcolumnar", "--stream"}, {"--where", "id:0:299", "--limit", "0"},
       "... (300 rows total; showing 0)\n", true},
      {"quoted commas, the automatic choice", smiths, {"auto", "--optimize", "query"},
       {"--where", "score:6:6", "--limit", "0"}, "... (42 rows total; showing 0)\n", true},
      {"quoted commas, no header said", smiths, {"qcolumnar", "--no-header"}, {"--eq", "0:id"}, "id,name,score\n",
       true},
      {"a header of text over text", text, {"qcolumnar"}, {"--eq", "city:rome"}, "bob,rome\n", false},
      {"no header, said", text, {"qcolumnar", "--no-header"}, {"--eq", "1:rome"}, "bob,rome\n", false},
      {"no header, said: every record a row", text, {"qcolumnar", "--no-header"}, {"--select", "0"},
       "name\nann\nbob\n", false},
      {"a header of numbers, said", "2019,2020\n1,2\n3,4\n", {"qcolumnar", "--header"}, {"--where", "1:2:2020"},
       "1,2\n3,4\n", false},
      {"a first line of numbers is data", "2019,2020\n1,2\n3,4\n", {"qcolumnar"}, {"--where", "1:2:2020"},
       "2019,2020\n1,2\n3,4\n", false},
      {"a byte order mark", "\xEF\xBB\xBFid,v\n1,2\n3,4\n", {"qcolumnar"}, {"--where", "id:3:3"}, "3,4\n", false},
      {"a header alone", "id,v\n", {"qcolumnar"}, {"--select", "v"}, "", false},
      {"a quoted comment over lines", comment, {"qcolumnar"}, {"--eq", "id:2"}, "2,Looks good, merging.\n", true},
      {"a quoted comment over lines, streaming", comment, {"qcolumnar", "--stream"}, {"--select", "id"}, "1\n2\n",
       true},
      {"a quoted comment over lines, the automatic choice", comment, {"auto", "--optimize", "query"},
       {"--select", "id"}, "1\n2\n", true},
      {"ragged records with quoted commas", ragged, {"qcolumnar"}, {"--eq", "city:NY"}, "1,Smith, J,NY\n", true},
      {"ragged records with quoted commas, streaming", ragged, {"qcolumnar", "--stream"}, {"--eq", "city:NY"},
       "1,Smith, J,NY\n", true},
      {"an index column's empty name", index, {"qcolumnar"}, {"--where", "price:9:50"}, "0,10,paris\n1,9,rome\n",
       false},
      {"an index column's empty name, by position", index, {"qcolumnar", "--stream"}, {"--where", "1:9:50"},
       "0,10,paris\n1,9,rome\n", false},
      {"an index column's empty name, the automatic choice", index, {"auto", "--optimize", "query"},
       {"--eq", "city:rome"}, "1,9,rome\n", false},
  };
  for (const auto& c : cases) {
    dir.write("c.csv", c.csv);
    std::vector<std::string> compress{"compress", c.compress[0], "c.csv", "c.qel", "--keep-queryable"};
    compress.insert(compress.end(), c.compress.begin() + 1, c.compress.end());
    std::filesystem::remove(dir.file("c.qel"));
    const ProgramResult made = run(compress);
    ASSERT_EQ(made.status, 0) << c.name << made.err;
    EXPECT_EQ(made.out.find("'quoted': 'detected'") != std::string::npos, c.detected) << c.name << made.out;
    std::vector<std::string> query{"query", "c.qel"};
    query.insert(query.end(), c.query.begin(), c.query.end());
    const ProgramResult answer = run(query);
    EXPECT_EQ(answer.status, 0) << c.name << answer.err;
    EXPECT_EQ(answer.out, c.out) << c.name;
    ASSERT_EQ(run({"decompress", "c.qel", "c.back"}).status, 0) << c.name;
    EXPECT_EQ(slurp_file(dir.file("c.back")), c.csv) << c.name;
  }
  // Told there is no header, a table of text has no names to query by.
  dir.write("c.csv", text);
  ASSERT_EQ(run({"compress", "qcolumnar", "c.csv", "n.qel", "--keep-queryable", "--no-header"}).status, 0);
  const ProgramResult by_name = run({"query", "n.qel", "--eq", "city:rome"});
  EXPECT_EQ(by_name.status, 2);
  EXPECT_NE(by_name.err.find("use integer indices"), std::string::npos) << by_name.err;
}

TEST_F(QueryCommand, RefusalsAndTheirStatuses) {
  ASSERT_EQ(run({"compress", "vcf", "t.csv", "c.qel"}).status, 0);
  dir.write("bundle.qel", std::string("QEL\x02\x0c\x00", 6));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // whole standard error, or its start when it ends in "..."
  };
  const Case cases[] = {
      {{"t.qel", "--where", "nosuch:1:2"}, 2,
       "error: \"unknown column/field 'nosuch'; available: ['id', 'ts', 'name', 'price']\"\n"},
      {{"t.qel", "--select", " 0"}, 2,
       "error: \"unknown column/field ' 0'; available: ['id', 'ts', 'name', 'price']\"\n"},
      {{"t.qel", "--eq", "x2:1"}, 2, "error: \"unknown column/field 'x2'; available: ['id', 'ts', 'name', 'price']\"\n"},
      {{"c.qel"}, 2, "error: 'c.qel'" + NOT_QUERYABLE_TAIL},
      {{"bundle.qel", "--where", "0:1:2"}, 2, "error: 'bundle.qel'" + NOT_QUERYABLE_TAIL},
      {{"t.csv"}, 2, "error: 't.csv'" + NOT_QUERYABLE_TAIL},
      {{"t.qel", "--where", "a:1"}, 1, "error: ..."},
      {{"t.qel", "--where", "0:1:2:3"}, 1, "error: ..."},
      {{"t.qel", "--eq", "name"}, 1, "error: ..."},
      {{"missing.qel"}, 1, "error: ..."},
      {{"t.qel", "--where", "0:1:2", "--extract", "x.qel", "--select", "9"}, 1, "error: ..."},
      // --region needs --extract, and says so before the source is read.
      {{"missing.qel", "--region", "1:1-2"}, 2, "error: --region requires --extract OUT.qel\n"},
      {{"missing.qel", "--region", "1:1-2", "--extract", ""}, 2, "error: --region requires --extract OUT.qel\n"},
      {{"c.qel", "--region", "chr1:100-", "--extract", "r.qel"}, 1,
       "error: QELError: bad region 'chr1:100-', expected CHR:START-END\n"},
      {{"missing.qel", "--region", "1:1-2", "--extract", "r.qel"}, 1, "error: ..."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"query"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = run(args);
    EXPECT_EQ(r.status, c.status) << joined(args) << r.err;
    EXPECT_TRUE(r.out.empty()) << joined(args) << r.out;
    if (c.err.size() > 3 && c.err.compare(c.err.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << joined(args) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << joined(args) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << joined(args);
    }
  }
  EXPECT_FALSE(exists("x.qel"));
  EXPECT_FALSE(exists("r.qel"));
}

// sql and page on a file that is not a queryable container end with the
// guidance line and status 3, whether the command line sees it first (a .qel
// name) or the module refuses the file. The modules are stand-ins that refuse
// every input.
TEST_F(QueryCommand, SqlAndPageGuideWithStatus3) {
  const CopiedInstall install({"qel_sql", "qel_page"});
  dir.write("bundle.qel", std::string("QEL\x02\x0c\x00", 6));
  ASSERT_EQ(run({"compress", "log", "t.csv", "l.qel"}).status, 0);
  const std::string other =
      " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable "
      "(qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore the "
      "originals, or export a velt-database to full-text search documents.\n";
  const std::string bundle =
      " is a bundle of files. To search the PDFs/Word docs inside it, export a velt-database (.html) from it (Velt "
      "DB tab / 'qel page'). To get the original files back, use 'decompress'.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"sql", "l.qel", "SELECT *"}, "error: l.qel" + other},
      {{"sql", "bundle.qel", "SELECT *"}, "error: bundle.qel" + bundle},
      {{"page", "l.qel"}, "error: l.qel" + other},
      {{"page", "t.csv"}, "error: t.csv" + other},
  };
  for (const auto& c : cases) {
    ProgramResult r = install.run(c.args, dir.path());
    EXPECT_EQ(r.status, 3) << joined(c.args) << r.err;
    EXPECT_EQ(r.err, c.err) << joined(c.args);
    EXPECT_EQ(r.out, "") << joined(c.args);
  }
}

TEST_F(QueryCommand, RegionOptionLeftEmptyRunsThePlainQuery) {
  ProgramResult r = run({"query", "t.qel", "--region", "", "--eq", "0:12"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "12,150,abc,6\n");
}

TEST_F(QueryCommand, ExtractWritesAVerifiedQueryableCsvContainer) {
  struct Case {
    std::vector<std::string> filters;
    std::string csv;
    std::string count;
  };
  const Case cases[] = {
      {{"--eq", "name:abc"}, "id,ts,name,price\r\n1,100,abc,1.5\r\n3,300,abc,3\r\n12,150,abc,6\r\n", "3"},
      // Cells that need quotes get them; other bytes pass unchanged.
      {{"--where", "0:2:5", "--select", "-2,0"}, "name,id\r\n\"b\"\"q\",2\r\nabc,3\r\nx\xe9,4\r\na:b,5\r\n", "4"},
      {{"--eq", "name:zzz"}, "id,ts,name,price\r\n", "0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"query", "t.qel", "--extract", "sub.qel"};
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    ProgramResult r = run(args);
    ASSERT_EQ(r.status, 0) << joined(args) << r.err;
    const std::string tail = "extracted " + c.count +
                             " matching rows -> sub.qel  (a new verified, queryable .qel \xE2\x80\x94 source never "
                             "rehydrated)\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_NE(r.out.find("[qcolumnar] "), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_match(r.err, STATS_LINE)) << r.err;

    ASSERT_EQ(run({"decompress", "sub.qel", "sub.csv"}).status, 0);
    EXPECT_EQ(slurp_file(dir.file("sub.csv")), c.csv) << joined(args);
    ProgramResult info = run({"info", "sub.qel"});
    EXPECT_NE(info.out.find("queryable   : yes (qcolumnar)"), std::string::npos) << info.out;
  }
  // The extract is queryable in turn.
  ProgramResult again = run({"query", "sub.qel"});
  EXPECT_EQ(again.status, 0);
}

TEST_F(QueryCommand, JsonLinesExtractNamesColumnsByField) {
  // Strings arrive unescaped, a null as an absent cell.
  dir.write("e.ndjson", "{\"a\":1,\"b\":\"x,y\"}\n{\"a\":2,\"b\":null}\n");
  ASSERT_EQ(run({"compress", "qjson", "e.ndjson", "e.qel", "--keep-queryable"}).status, 0);
  ProgramResult r = run({"query", "e.qel", "--extract", "e2.qel", "--select", "b,a"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run({"decompress", "e2.qel", "e2.csv"}).status, 0);
  EXPECT_EQ(slurp_file(dir.file("e2.csv")), "b,a\r\n\"x,y\",1\r\n,2\r\n");
  ProgramResult printed = run({"query", "e.qel", "--select", "b,a"});
  EXPECT_EQ(printed.out, "x,y,1\n,2\n");
}

// An extract answers exactly the rows it extracted, whatever the header
// rule would say of its first line, and its columns are named by that line:
// the source's names, the selected ones, or c0, c1, ... for a source whose
// first record is data. The names show in the refusal of a name it lacks.
TEST_F(QueryCommand, ExtractsAnswerExactlyTheirRowsNamedByTheirHeader) {
  const struct {
    const char* name;
    std::string csv;
  } sources[] = {
      {"named", "id,name,score\n1,a,5\n2,b,7\n3,\"c, d\",9\n"},
      {"text", ",\nann,oslo\nbob,rome\n"},  // cells all empty: the first record is data
      {"bare", "a,1\nb,2\nc,3\n"},
      {"odd", "id,\"first\nname\",\"say \"\"hi\"\"\"\n1,x,5\n2,y,7\n"},  // a header kept in the tail
      {"keyword", "id,a where b,score\n1,x,5\n2,y,7\n"},
  };
  for (const auto& source : sources) {
    dir.write(std::string(source.name) + ".csv", source.csv);
    ASSERT_EQ(run({"compress", "qcolumnar", std::string(source.name) + ".csv", std::string(source.name) + ".qel",
                   "--keep-queryable", "--quoted"})
                  .status,
              0);
  }
  const struct {
    std::vector<std::string> args;  // the extract's command, its output sub.qel
    std::string rows;               // sub.qel's rows, printed
    std::optional<std::string> names;
  } cases[] = {
      {{"query", "named.qel", "--where", "score:100:200"}, "", "['id', 'name', 'score']"},
      {{"query", "named.qel", "--where", "score:5:7", "--select", "name"}, "a\nb\n", "['name']"},
      {{"query", "named.qel"}, "1,a,5\n2,b,7\n3,c, d,9\n", "['id', 'name', 'score']"},
      {{"query", "bare.qel", "--where", "1:3:3"}, "c,3\n", "['c0', 'c1']"},
      {{"query", "bare.qel", "--where", "1:2:3", "--select", "1"}, "2\n3\n", "['c0']"},
      {{"query", "bare.qel", "--where", "1:9:9"}, "", "['']"},  // no names, no rows: an empty header
      {{"query", "text.qel", "--eq", "1:oslo"}, "ann,oslo\n", "['c0', 'c1']"},
      // (A message holding a double quote is shown in single quotes, its own escaped.)
      {{"query", "odd.qel", "--where", "0:1:2"}, "1,x,5\n2,y,7\n", R"([\'id\', \'first\\nname\', \'say "hi"\'])"},
      {{"sql", "named.qel", "SELECT * WHERE score BETWEEN 5 AND 7"}, "1,a,5\n2,b,7\n", "['id', 'name', 'score']"},
      {{"sql", "named.qel", "SELECT name, id WHERE score = 9"}, "c, d,3\n", "['name', 'id']"},
      {{"sql", "named.qel", "SELECT name WHERE score > 100"}, "", "['name']"},  // named with no rows too
      {{"sql", "bare.qel", "SELECT * WHERE c1 = 3"}, "c,3\n", "['c0', 'c1']"},
      {{"sql", "bare.qel", "SELECT c1 WHERE c0 = 'a'"}, "1\n", "['c1']"},
      // A keyword inside a quoted name is part of the name.
      {{"sql", "keyword.qel", "SELECT \"a where b\", score WHERE score >= 5"}, "x,5\ny,7\n", "['a where b', 'score']"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--extract", "sub.qel"});
    ProgramResult extracted = run(args);
    ASSERT_EQ(extracted.status, 0) << joined(args) << extracted.err;
    const auto count = std::count(c.rows.begin(), c.rows.end(), '\n');  // no cell holds a line feed
    EXPECT_NE(extracted.out.find("extracted " + std::to_string(count) + " matching rows"), std::string::npos)
        << joined(args) << extracted.out;
    ProgramResult again = run({"query", "sub.qel", "--limit", "100"});
    EXPECT_EQ(again.out, c.rows) << joined(args);
    EXPECT_NE(again.err.find("# matched " + std::to_string(count) + " rows"), std::string::npos) << joined(args);
    if (!c.names) continue;
    ProgramResult unknown = run({"query", "sub.qel", "--select", "nosuch"});
    EXPECT_EQ(unknown.status, 2) << joined(args);
    EXPECT_NE(unknown.err.find("available: " + *c.names), std::string::npos) << joined(args) << unknown.err;
  }
}

// The faults of inexact numbers (an empty cell in a numeric column, bounds
// at and beyond the int64 edges, long decimals, exponents) through every
// form of the command line: --where and --eq, --extract (whose container
// answers with the same rows), and qel sql; each gives the rows a plain
// filter of the source keeps.
TEST_F(QueryCommand, NumbersCompareExactlyInEveryForm) {
  for (const FaultTable& t : fault_tables()) {
    dir.write(t.name + ".csv", t.csv);
    ASSERT_EQ(run({"compress", "qcolumnar", t.name + ".csv", t.name + ".qel", "--keep-queryable", "--row-group", "2"})
                  .status,
              0);
    for (const FaultQuery& q : t.queries) {
      std::string expected;
      for (const std::string& row : plain_filter(t, q)) expected += row + "\n";
      const std::vector<std::string> filter =
          q.equality ? std::vector<std::string>{"--eq", q.column + ":" + q.lo}
                     : std::vector<std::string>{"--where", q.column + ":" + q.lo + ":" + q.hi};
      std::vector<std::string> args{"query", t.name + ".qel", "--limit", "100"};
      args.insert(args.end(), filter.begin(), filter.end());
      ProgramResult printed = run(args);
      EXPECT_EQ(printed.status, 0) << joined(args) << printed.err;
      EXPECT_EQ(printed.out, expected) << joined(args);

      args = {"query", t.name + ".qel", "--extract", "sub.qel"};
      args.insert(args.end(), filter.begin(), filter.end());
      ProgramResult extracted = run(args);
      ASSERT_EQ(extracted.status, 0) << joined(args) << extracted.err;
      EXPECT_NE(extracted.out.find("extracted " + std::to_string(plain_filter(t, q).size()) + " matching rows"),
                std::string::npos)
          << joined(args) << extracted.out;
      EXPECT_EQ(run({"query", "sub.qel", "--limit", "100"}).out, expected) << joined(args);

      const std::string condition = sql_condition(q);
      if (condition.empty()) continue;
      ProgramResult sql = run({"sql", t.name + ".qel", "SELECT * WHERE " + condition});
      EXPECT_EQ(sql.status, 0) << condition << sql.err;
      EXPECT_EQ(sql.out, expected) << t.name << ": SELECT * WHERE " << condition;
    }
  }
}

const std::string VCF =
    "##fileformat=VCFv4.2\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
    "1\t99\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n"
    "1\t100\t.\tA\tG\t50\tPASS\tNOTE=caf\xe9\tGT\t1/1\n"
    "chr1\t150\t.\tA\tG\t50\tPASS\t.\tGT\t0/0\n"
    "1\t150  \t.\tG\tT\t50\tPASS\t.\tGT\t0/1\r\n"
    "##late header line\n"
    "\n"
    "no tabs here\n"
    "1\t1.5\t.\tG\tT\t50\tPASS\t.\tGT\t0/1\n"
    "2\t150\t.\tG\tT\t50\tPASS\t.\tGT\t0/1\n"
    "1\t201\t.\tG\tT\t50\tPASS\t.\tGT\t0/1\n"
    "1\t200\t.\tC\tT\t50\tPASS\t.\tGT\t./.";

TEST_F(QueryCommand, RegionExtractionKeepsHeadersAndTheRegionsLinesAsBytes) {
  dir.write("c.vcf", VCF);
  ASSERT_EQ(run({"compress", "vcf", "c.vcf", "c.qel"}).status, 0);
  struct Case {
    std::string region;
    std::string vcf;
    std::string count;
  };
  const std::string headers = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
  const Case cases[] = {
      {"1:100-200",
       headers +
           "1\t100\t.\tA\tG\t50\tPASS\tNOTE=caf\xe9\tGT\t1/1\n"
           "1\t150  \t.\tG\tT\t50\tPASS\t.\tGT\t0/1\n"
           "##late header line\n"
           "1\t200\t.\tC\tT\t50\tPASS\t.\tGT\t./.",
       "3"},
      {"chr1:1-99999999999999999999999999", headers + "chr1\t150\t.\tA\tG\t50\tPASS\t.\tGT\t0/0\n##late header line\n",
       "1"},
      {"1:300-100", headers + "##late header line\n", "0"},
      // A line break after the region is ignored, as a shell's command
      // substitution may leave one.
      {"1:100-200\n",
       headers +
           "1\t100\t.\tA\tG\t50\tPASS\tNOTE=caf\xe9\tGT\t1/1\n"
           "1\t150  \t.\tG\tT\t50\tPASS\t.\tGT\t0/1\n"
           "##late header line\n"
           "1\t200\t.\tC\tT\t50\tPASS\t.\tGT\t./.",
       "3"},
  };
  for (const auto& c : cases) {
    ProgramResult r = run({"query", "c.qel", "--region", c.region, "--extract", "r.qel"});
    ASSERT_EQ(r.status, 0) << c.region << r.err;
    const std::string tail =
        "extracted " + c.count + " variants in " + c.region + " -> r.qel  (a new verified sub-cohort .qel)\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_NE(r.out.find("[vcf] "), std::string::npos) << r.out;
    ASSERT_EQ(run({"decompress", "r.qel", "r.vcf"}).status, 0);
    EXPECT_EQ(slurp_file(dir.file("r.vcf")), c.vcf) << c.region;
  }
}

}  // namespace
}  // namespace qel::testing_support
