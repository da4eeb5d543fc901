// The pieces behind query, sql, arrow and page that need no module: CSV
// records of extracts, the extract container itself, region texts, output
// names and the guidance for files that cannot be queried.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cli/extract_rows.h"
#include "cli/read_commands.h"
#include "cli/vcf_region.h"
#include "common/errors.h"
#include "codecs/qcolumnar/queryable_columnar.h"
#include "container/decompress.h"
#include "container/stream_table.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/run_program.h"

namespace qel::cli {
namespace {

using testing_support::ScratchDir;

// Each case pairs cells with the record csv_record must build. A cell is quoted only when it holds
// a comma, a double quote, CR or LF, and an inner quote is doubled. An absent cell among others
// writes nothing, but a record whose single cell is absent or empty becomes "" so it is not
// confused with the zero-cell record, which is a bare CR LF. Bytes above 0x7f and trailing spaces
// stay unquoted.
TEST(CsvRecord, QuotesOnlyWhereNeeded) {
  const struct {
    std::vector<Cell> cells;
    std::string record;
  } cases[] = {
      {{"a", "b"}, "a,b\r\n"},
      {{"x,y", "q\"t", "cr\r", "lf\n", "plain"}, "\"x,y\",\"q\"\"t\",\"cr\r\",\"lf\n\",plain\r\n"},
      {{"7", std::nullopt, "a,b"}, "7,,\"a,b\"\r\n"},
      {{std::nullopt}, "\"\"\r\n"},
      {{""}, "\"\"\r\n"},
      {{}, "\r\n"},
      {{"", ""}, ",\r\n"},
      {{"caf\xe9 "}, "caf\xe9 \r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_record(c.cells), c.record);
}

// Each test gets its own TMPDIR so that TearDown can prove no temporary file survives, even in
// tests where the extraction threw; `dir` holds the outputs, which are kept apart from it.
class ExtractRows : public ::testing::Test {
 protected:
  ScratchDir dir;
  ScratchDir tmp;
  // The third argument replaces any TMPDIR already set, so the temporary CSV can only land in
  // `tmp`.
  void SetUp() override { setenv("TMPDIR", tmp.path().c_str(), 1); }
  void TearDown() override {
    EXPECT_EQ(tmp.entry_count(), 0u) << "temporary files left behind";
    unsetenv("TMPDIR");
  }
  // Decompresses `container` into back.csv, discarding the progress text, and returns its bytes,
  // which are the CSV the extraction wrote.
  std::string round_trip(const std::string& container) {
    std::ostringstream quiet;
    decompress(container, dir.file("back.csv"), quiet);
    return testing_support::slurp_file(dir.file("back.csv"));
  }
};

// The "absent cells" case shows a lone absent cell coming back as "" on its own line, as
// csv_record writes it. The "raw would be smaller" case checks that even a one-cell table keeps
// the queryable form.
TEST_F(ExtractRows, ContainerDecompressesToTheExactCsv) {
  const struct {
    const char* name;
    std::vector<std::string> header;
    std::vector<Row> rows;
    std::string csv;
  } cases[] = {
      {"no rows", {"id", "name"}, {}, "id,name\r\n"},
      {"quoted cells", {"id", "note"}, {{"1", "a,b"}, {"2", "say \"hi\""}, {"3", "two\nlines"}, {"4", "cr\r"}},
       "id,note\r\n1,\"a,b\"\r\n2,\"say \"\"hi\"\"\"\r\n3,\"two\nlines\"\r\n4,\"cr\r\"\r\n"},
      {"absent cells", {"v"}, {{std::nullopt}, {"x"}}, "v\r\n\"\"\r\nx\r\n"},
      {"raw would be smaller", {"a"}, {{"1"}}, "a\r\n1\r\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    _extract_rows(dir.file("x.qel"), c.header, c.rows, B_XZ, 9, out);
    EXPECT_EQ(round_trip(dir.file("x.qel")), c.csv) << c.name;
    // A position argument of 0 makes rfind match only at the start, so the progress output must
    // begin with the qcolumnar tag.
    EXPECT_EQ(out.str().rfind("[qcolumnar] ", 0), 0u) << out.str();
    // Always the queryable form, never the raw container.
    const std::string container = testing_support::slurp_file(dir.file("x.qel"));
    EXPECT_EQ(container[4], '\x07') << c.name;
    // Every row written is a row of the new container, its cells as they were
    // (an absent cell read back as an empty one), and the header is none,
    // whatever the header rule would say of it.
    std::vector<Row> rows;
    // The expected rows are the written rows with every absent cell turned into an empty string,
    // since the queryable form stores no absence.
    for (const Row& row : c.rows) {
      rows.emplace_back();
      for (const Cell& cell : row) rows.back().push_back(cell.value_or(""));
    }
    EXPECT_EQ(QueryableColumnar().query(unpack(container, 5)).rows, rows) << c.name;
  }
}

// In the first case the header of width 1 is widened with a positional name: column index 1 gets
// "c1". In the second case the width-3 header is cut to the single cell "a". With no rows, the
// header keeps its own width of 3.
TEST_F(ExtractRows, TheHeaderTakesTheRowsWidth) {
  // A header of another width would set another width for the new table,
  // and none of the rows would be one of its rows.
  const struct {
    std::vector<std::string> header;
    std::vector<Row> rows;
    std::string csv;
  } cases[] = {
      {{"a"}, {{"1", "2"}, {"3", "4"}}, "a,c1\r\n1,2\r\n3,4\r\n"},
      {{"a", "b", "c"}, {{"1"}}, "a\r\n1\r\n"},
      {{"a", "b", "c"}, {}, "a,b,c\r\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    _extract_rows(dir.file("x.qel"), c.header, c.rows, B_XZ, 9, out);
    EXPECT_EQ(round_trip(dir.file("x.qel")), c.csv);
    const std::string container = testing_support::slurp_file(dir.file("x.qel"));
    // None of these rows has an absent cell, so they can be compared as given, with the header
    // excluded.
    EXPECT_EQ(QueryableColumnar().query(unpack(container, 5)).rows, c.rows) << c.csv;
  }
}

TEST_F(ExtractRows, StreamedRowsWriteTheSameCsvWithAHeaderFromTheFirstRow) {
  // The header may depend on the first row (c0, c1, ... when no names exist).
  auto header_for = [](const Row* first) {
    std::vector<std::string> h;
    for (std::size_t i = 0; first && i < first->size(); ++i) h.push_back("c" + std::to_string(i));
    return h;
  };
  const struct {
    std::vector<Row> rows;
    std::string csv;
  } cases[] = {
      {{{"1", "a,b"}, {std::nullopt, "x"}}, "c0,c1\r\n1,\"a,b\"\r\n,x\r\n"},
      {{}, "\r\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    _extract_rows(dir.file("x.qel"), header_for,
                  [&](const RowSink& sink) {
                    // c.rows is const, so a fresh Row is built for each call of the sink.
                    for (const Row& row : c.rows) sink(Row(row));
                  },
                  B_XZ, 9, out);
    EXPECT_EQ(round_trip(dir.file("x.qel")), c.csv);
  }
  // A producer that fails midway leaves neither the output nor the temporary CSV.
  std::ostringstream out;
  // One row reaches the sink before the producer throws. The QELError must pass through unchanged,
  // y.qel must not exist, and TearDown checks that the temporary CSV is gone.
  EXPECT_THROW(_extract_rows(dir.file("y.qel"), header_for,
                             [](const RowSink& sink) {
                               sink(Row{"1"});
                               throw QELError("corrupt block");
                             },
                             B_XZ, 9, out),
               QELError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("y.qel")));
}

TEST_F(ExtractRows, UnwritableOutputLeavesNoTemporaryFile) {
  std::ostringstream out;
  // The folder does not exist, so writing fails. Any Error is accepted, and TearDown still
  // requires an empty TMPDIR.
  EXPECT_THROW(_extract_rows(dir.file("no/such/folder/x.qel"), {"a"}, {{"1"}}, B_XZ, 9, out), Error);
}

// Only one trailing LF is stripped, so two LFs fail. The dash is looked for after the colon, so
// CHROM may hold '-' and '*'. A second colon leaves "1:100" as START, which is not digits. An
// empty START, CHROM or END fails, and so does a space. Huge numbers stay as text.
TEST(VcfRegionText, AcceptsOnlyWholeRegions) {
  const struct {
    std::string text;
    bool ok;
    VcfRegion want;
  } cases[] = {
      {"chr1:100-200", true, {"chr1", "100", "200"}},
      {"chr1:100-200\n", true, {"chr1", "100", "200"}},
      {"HLA-A*01:1-2", true, {"HLA-A*01", "1", "2"}},
      {"HLA-A:0-99999999999999999999999", true, {"HLA-A", "0", "99999999999999999999999"}},
      {"chr1:100-", false, {}},
      {"chr1:-5-10", false, {}},
      {"chr1:100", false, {}},
      {"chr:1:100-200", false, {}},
      {":1-2", false, {}},
      {"chr1:100-200\n\n", false, {}},
      {"chr1:1 -2", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      VcfRegion r = parse_vcf_region(c.text);
      EXPECT_EQ(r.chrom, c.want.chrom) << c.text;
      EXPECT_EQ(r.start, c.want.start) << c.text;
      EXPECT_EQ(r.end, c.want.end) << c.text;
    } else {
      try {
        parse_vcf_region(c.text);
        // This is reached only when a bad text was accepted, and the text is reported.
        ADD_FAILURE() << c.text;
      } catch (const QELError& e) {
        EXPECT_EQ(e.what(), "bad region '" + c.text + "', expected CHR:START-END");
      }
    }
  }
}

// "1:2" has no dash, so it fails in the parse before the missing source is opened. plain.vcf is
// not a container, so decompress fails. Neither call may leave the output or a temporary file.
TEST(VcfRegionExtract, BadRegionAndBadSourceLeaveNothing) {
  ScratchDir dir;
  ScratchDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  std::ostringstream out;
  EXPECT_THROW(extract_vcf_region(dir.file("missing.qel"), "1:2", dir.file("r.qel"), B_XZ, 9, out), QELError);
  std::string not_container = dir.write("plain.vcf", "#h\n1\t5\n");
  EXPECT_THROW(extract_vcf_region(not_container, "1:1-9", dir.file("r.qel"), B_XZ, 9, out), Error);
  EXPECT_FALSE(std::filesystem::exists(dir.file("r.qel")));
  EXPECT_EQ(tmp.entry_count(), 0u);
  unsetenv("TMPDIR");
}

// The last extension of the final path component is replaced: dots in directory names are ignored,
// a name that is only a leading-dot part keeps it, and "dir/" has an empty stem. The arrow names
// instead append their format suffix to the whole input name.
TEST(OutputNames, DefaultsWhenNoneIsGiven) {
  const std::pair<std::string, std::string> pages[] = {
      {"a.qel", "a.velt.html"},           {"data.csv", "data.velt.html"},   {"archive.tar.gz", "archive.tar.velt.html"},
      {".hidden", ".hidden.velt.html"},   {"dir.d/file", "dir.d/file.velt.html"}, {"..x.y", "..x.velt.html"},
      {"/p/q.r/s.t", "/p/q.r/s.velt.html"}, {"dir/", "dir/.velt.html"},
  };
  for (const auto& [in, want] : pages) EXPECT_EQ(default_page_output(in), want) << in;
  EXPECT_EQ(default_arrow_output("a.qel", "ipc"), "a.qel.arrow");
  EXPECT_EQ(default_arrow_output("a.qel", "feather"), "a.qel.feather");
}

// The bundle file gets its own message. The missing, empty and plain CSV files get the generic
// text after their base name, with the directory dropped. "folder/" has an empty base name, so its
// message starts at the space.
TEST(FriendlyNotQueryable, NamesTheFileAndTellsWhatToDo) {
  ScratchDir dir;
  const std::string bundle = dir.write("docs.qel", std::string("QEL\x02\x0c\x00", 6));
  const std::string other_text =
      " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable "
      "(qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore the "
      "originals, or export a velt-database to full-text search documents.";
  EXPECT_EQ(_friendly_not_queryable(bundle),
            "docs.qel is a bundle of files. To search the PDFs/Word docs inside it, export a velt-database (.html) "
            "from it (Velt DB tab / 'qel page'). To get the original files back, use 'decompress'.");
  EXPECT_EQ(_friendly_not_queryable(dir.file("missing.qel")), "missing.qel" + other_text);
  EXPECT_EQ(_friendly_not_queryable(dir.write("empty", "")), "empty" + other_text);
  EXPECT_EQ(_friendly_not_queryable(dir.write("t.csv", "a,b\n")), "t.csv" + other_text);
  EXPECT_EQ(_friendly_not_queryable("folder/"), other_text);
}

}  // namespace
}  // namespace qel::cli
