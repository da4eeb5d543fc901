// End-to-end runs of the built qel program: statuses, standard output and
// standard error checked separately.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/printed_forms.h"
#include "core/text_lines.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/run_program.h"

namespace qel::testing_support {
namespace {

// rfind with start 0 can match only at position 0, so this is a prefix test; an empty head always
// matches.
bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

// Each test gets its own scratch folder, and run starts qel with that folder as its working
// directory, so relative paths in the arguments name files inside it.
class QelProgram : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Three tab-separated rows of two fields, written under the name t.tsv.
  std::string tsv() { return dir.write("t.tsv", "a\tb\nc\td\ne\tf\n"); }
  ProgramResult run(const std::vector<std::string>& args) { return run_qel(args, dir.path()); }
};

TEST_F(QelProgram, StatusesAndErrorLines) {
  tsv();
  dir.write("not_container.bin", "hello world, not a container at all, long enough to matter.");
  struct Case {
    std::vector<std::string> args;
    int status;
    // Holds the expected start of standard error, not all of it, so messages that carry system
    // text still match.
    std::string stderr_head;  // empty: nothing may be written to stderr
  };
  // Status 0 is success, 2 is a usage error or an input that is not a container, and 1 is a file
  // that cannot be read or written, a missing engine, or a failed check. integrity on a
  // non-container gives 1 with its verdict on standard output and an empty standard error.
  const Case cases[] = {
      {{"--version"}, 0, ""},
      {{}, 2, "Usage: qel [OPTIONS] SUBCOMMAND\nqel: error: A subcommand is required\n"},
      {{"verify", "auto", "x"}, 2, "Usage: qel verify [OPTIONS] domain input\nqel verify: error: domain: auto not in {"},
      {{"compress", "columnar", "t.tsv", "bad.qel", "--delim", "\\"}, 1, "error: "},
      {{"decompress", "missing.qel", "out"}, 1, "error: "},
      {{"decompress", "t.tsv", "out"}, 2, "error: not a valid QEL file (QELError: "},
      {{"info", "t.tsv"}, 2, "t.tsv: not an QEL file"},
      {{"integrity", "not_container.bin"}, 1, ""},
      {{"video", "x.y4m", "out"}, 1, "error: the video engine is not installed in this build ("},
      // The endpoint refuses a file that is no queryable container (its line
      // is on standard output), and names a file it cannot read.
      {{"vault", "serve", "not_container.bin"}, 1, ""},
      {{"vault", "serve", "c.qel"}, 1, "error: OSError: [Errno 2] No such file or directory: 'c.qel'"},
      {{"compress", "jsondoc", "t.tsv", "s.qel", "--stream"}, 1, "error: "},
      // Usage errors end the run before any file is touched: a number
      // outside its option's range is one (a preset beyond int is not
      // wrapped round to a valid level).
      {{"compress", "log", "t.tsv", "s.qel", "--stream", "--chunk-lines", "-1"}, 2,
       "Usage: qel compress [OPTIONS] domain input output\nqel compress: error: --chunk-lines: -1 is out of range"},
      {{"compress", "columnar", "t.tsv", "s.qel", "--preset", "4294967305"}, 2,
       "Usage: qel compress [OPTIONS] domain input output\nqel compress: error: --preset: 4294967305 is out of range"},
      {{"compress", "columnar", "t.tsv", "s.qel", "--preset", "nine"}, 2,
       "Usage: qel compress [OPTIONS] domain input output\nqel compress: error: --preset"},
      {{"compress", "columnar", "t.tsv", "s.qel", "--quoted=false"}, 2,
       "Usage: qel compress [OPTIONS] domain input output\nqel compress: error: quoted"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ProgramResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << joined << "\nstdout: " << r.out << "\nstderr: " << r.err;
    // An empty head is a rule, not a wildcard: the run must write nothing at all to standard
    // error.
    if (c.stderr_head.empty()) {
      EXPECT_EQ(r.err, "") << joined;
    } else {
      EXPECT_TRUE(starts_with(r.err, c.stderr_head)) << joined << "\nstderr: " << r.err;
    }
    // An "error: " message must be exactly one line: its first newline is its last character.
    if (starts_with(c.stderr_head, "error: ")) {
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line expected: " << r.err;
    }
  }
  EXPECT_EQ(run({"--version"}).out, "QEL 0.2.3\n");
  // None of the failing runs above left its output behind: bad.qel from the bad delimiter, s.qel
  // from the stream and range errors, and out from the failed decompresses and the video run.
  EXPECT_FALSE(std::filesystem::exists(dir.file("bad.qel")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("s.qel")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
  // The missing video engine is reported only on standard error.
  EXPECT_TRUE(run({"video", "x.y4m", "out"}).out.empty());
}

// Input the codec refuses (NDJSON nested deeper than the codec allows) ends
// compress with status 4 and one error line, whole-file and streaming, and
// leaves no output behind.
TEST_F(QelProgram, RefusedInputEndsCompressWithStatus4) {
  std::string deep = "{}\n";
  for (int i = 0; i < 100001; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100001, '}') + "\n";
  dir.write("deep.ndjson", deep);
  // The same refusal must come from the whole-file path and from the streaming path.
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"--stream"}}) {
    std::vector<std::string> args{"compress", "json", "deep.ndjson", "d.qel"};
    args.insert(args.end(), mode.begin(), mode.end());
    ProgramResult r = run(args);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.err, "error: line 2: JSON line nested deeper than 100000 levels\n");
    EXPECT_EQ(r.out.find("LOSSLESS"), std::string::npos) << r.out;
    // Only deep.ndjson may remain: neither d.qel nor a temporary file.
    EXPECT_EQ(dir.entry_count(), 1u) << "output or temporary file left behind";
  }
}

// The line limit of compress, verify and bench is a slice end wherever it
// goes: -3 keeps every line but the last three, of a VCF file and of a
// queryable table's records alike; the container decompresses to them.
TEST_F(QelProgram, NegativeLineLimitLeavesOutTheLastLines) {
  // Both inputs have header lines followed by five records, so -3 keeps two records under the
  // headers.
  std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n", csv = "k,v\n";
  for (int i = 0; i < 5; ++i) {
    vcf += "chr1\t" + std::to_string(100 + i) + "\t.\tA\tG\t50\tPASS\tDP=" + std::to_string(i) + "\n";
    csv += std::to_string(i) + ",x\n";
  }
  dir.write("in.vcf", vcf);
  dir.write("in.csv", csv);
  // Steps back over n line ends from the final newline and keeps the text up to and including the
  // one reached. For "k,v\n0,x\n1,x\n" with n = 1, end starts at the last newline, rfind from end
  // - 1 finds the newline after "0,x", and the result is "k,v\n0,x\n". The text must end in a
  // newline and hold more than n of them.
  const auto without_last = [](const std::string& text, int n) {
    std::size_t end = text.size() - 1;
    for (int i = 0; i < n; ++i) end = text.rfind('\n', end - 1);
    return text.substr(0, end + 1);
  };
  const struct {
    std::vector<std::string> args;
    // verify and bench write no container, so their cases leave this empty and skip the decompress
    // below.
    std::string kept;  // what the container holds; empty: nothing written
    std::string out_part;
  } cases[] = {
      {{"compress", "vcf", "in.vcf", "o.qel", "--max-lines", "-3"}, without_last(vcf, 3), "LOSSLESS"},
      {{"compress", "qcolumnar", "in.csv", "o.qel", "--max-lines=-3", "--keep-queryable"}, without_last(csv, 3),
       "LOSSLESS"},
      {{"compress", "auto", "in.csv", "o.qel", "--max-lines", "-5"}, "k,v\n", "LOSSLESS"},
      {{"verify", "vcf", "in.vcf", "--max-lines", "-3"}, "", ""},
      {{"bench", "vcf", "in.vcf", "--max-lines", "-3"}, "", "=== QEL bench: vcf / in.vcf (-3 lines) ===\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProgramResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    // Each compress case writes o.qel again, so the decompress always checks the case just run.
    if (c.args[0] != "compress") continue;
    ASSERT_EQ(run({"decompress", "o.qel", "back"}).status, 0);
    EXPECT_EQ(slurp_file(dir.file("back")), c.kept);
  }
}

TEST_F(QelProgram, TabDelimitedRoundTripInfoAndIntegrity) {
  tsv();
  // The backslash-t typed here is decoded to a tab before compressing.
  ASSERT_EQ(run({"compress", "columnar", "t.tsv", "t.qel", "--delim", "\\t"}).status, 0);
  ASSERT_EQ(run({"decompress", "t.qel", "t2"}).status, 0);
  EXPECT_EQ(slurp_file(dir.file("t2")), slurp_file(dir.file("t.tsv")));

  ProgramResult info = run({"info", "t.qel"});
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("format      : container\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("integrity   : SHA-256 trailer present\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("queryable   : no (decompress to reconstruct the original)\n"), std::string::npos);

  ProgramResult ok = run({"integrity", "t.qel"});
  EXPECT_EQ(ok.status, 0);
  std::string ok_head = "t.qel: integrity OK  (sha256 ";
  std::size_t at = ok.out.find(ok_head);
  ASSERT_NE(at, std::string::npos) << ok.out;
  // The digest is cut after 16 characters, and the rest of the line is fixed text.
  EXPECT_EQ(ok.out.substr(at + ok_head.size() + 16), "\xE2\x80\xA6, byte-for-byte)\n");
  // The decoding goes to a working file, which the summary names for the
  // folder it takes room in, never by the descriptor's link that reaches it.
  EXPECT_NE(ok.out.find("] decompressed -> a working file in "), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("/proc/self/fd"), std::string::npos) << ok.out;

  std::string blob = slurp_file(dir.file("t.qel"));
  // Dropping the last 36 bytes is enough for integrity to find no trailer, which is status 1
  // rather than a failure.
  dir.write("cut.qel", blob.substr(0, blob.size() - 36));
  ProgramResult cut = run({"integrity", "cut.qel"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, "cut.qel: no integrity trailer (cannot verify)\n");

  // The temporary reconstruction never outlives the command, failed or not.
  std::filesystem::create_directory(dir.file("tmp"));
  ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
  std::string flipped = blob;
  // A bad verdict from a changed byte is status 2, unlike the missing trailer above.
  flipped[7] = static_cast<char>(flipped[7] ^ 0x55);
  dir.write("flip.qel", flipped);
  ProgramResult bad = run({"integrity", "flip.qel"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(starts_with(bad.err, "flip.qel: INTEGRITY FAIL \xE2\x80\x94 file is corrupt or not decodable ("))
      << bad.err;
  // A passing run must also remove its working file, not just a failing one.
  EXPECT_EQ(run({"integrity", "t.qel"}).status, 0);
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
}

TEST_F(QelProgram, AutoAnnouncesTheChoiceAndBenchPrintsTheTable) {
  std::string lines;
  for (int i = 0; i < 300; ++i)
    lines += "{\"id\":" + std::to_string(i) + ",\"name\":\"user" + std::to_string(i % 7) + "\",\"ok\":true}\n";
  dir.write("e.ndjson", lines);
  ProgramResult c = run({"compress", "auto", "e.ndjson", "e.qel"});
  ASSERT_EQ(c.status, 0) << c.err;
  // auto names the codec it chose on the first line of standard output, followed by the optimize
  // mode in force.
  EXPECT_TRUE(starts_with(c.out, "[auto] selected codec: ")) << c.out;
  EXPECT_NE(c.out.find("  [--optimize size]\n"), std::string::npos);

  ProgramResult b = run({"bench", "json", "e.ndjson", "--backend", "zstd"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find("\n=== QEL bench: json / e.ndjson (full) ===\n"), std::string::npos) << b.out;
  EXPECT_NE(b.out.find(std::string(62, '-') + "\n"), std::string::npos);
  int rows = 0;
  // Each of the six method names must appear as a row of the table.
  for (const char* name : {"QEL (structure-aware)", "gzip -9", "bzip2 -9", "xz/lzma -9", "zstd -19", "brotli q11"})
    rows += b.out.find(name) != std::string::npos;
  EXPECT_EQ(rows, 6);

  dir.write("empty", "");
  // An empty input is still benched and reports an original of 0 bytes instead of failing.
  ProgramResult e = run({"bench", "log", "empty"});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_NE(e.out.find("original: 0 bytes   |"), std::string::npos) << e.out;
}

// The table itself: six rows after a 62-dash rule, fixed widths, smallest
// first, the codec's own row compared with nothing.
TEST_F(QelProgram, BenchTableLayout) {
  std::string log;
  for (int i = 0; i < 400; ++i)
    log += "2024-01-0" + std::to_string(1 + i % 9) + " 12:00:" + std::to_string(10 + i % 50) + " INFO worker " +
           std::to_string(i % 5) + " done job " + std::to_string(i * 7) + "\n";
  dir.write("some.log", log);
  // The limit is far above the 400 lines, and the title shows the limit as given, with thousands
  // separators, not the number of lines read.
  ProgramResult b = run({"bench", "log", "some.log", "--max-lines", "10000"});
  ASSERT_EQ(b.status, 0) << b.err;
  const std::vector<std::string> lines = split_text_lines(b.out).lines;
  // Eleven lines: a blank line, the title, the original line, the column heads, the rule and six
  // method rows.
  ASSERT_EQ(lines.size(), 11u) << b.out;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "=== QEL bench: log / some.log (10,000 lines) ===");
  EXPECT_EQ(lines[2], "original: " + with_commas_u(log.size()) + " bytes   |   QEL lossless verified: True");
  EXPECT_EQ(lines[3], "method                               size    ratio    vs QEL");
  EXPECT_EQ(lines[4], std::string(62, '-'));
  // Starting from -1 lets any first size pass; each row after must be no smaller than the one
  // before it.
  long long previous = -1;
  for (std::size_t i = 5; i < lines.size(); ++i) {
    const std::string& row = lines[i];
    // Columns sit at fixed offsets in a 60-character row: size in 27 to 40, padded and with
    // commas, then "% " at 49.
    ASSERT_EQ(row.size(), 60u) << row;
    std::string size = row.substr(27, 14);
    size.erase(std::remove_if(size.begin(), size.end(), [](char c) { return c == ' ' || c == ','; }), size.end());
    long long value = std::stoll(size);
    EXPECT_GE(value, previous) << "rows sorted by size:\n" << b.out;
    previous = value;
    EXPECT_EQ(row.substr(49, 2), "% ") << row;
    bool own = row.rfind("QEL (structure-aware)", 0) == 0;
    // The codec's own row ends in dashes, and every other row ends in an eight-character ratio
    // followed by "x", which puts the "x" at the last of the 60 columns.
    EXPECT_EQ(row.substr(51), own ? std::string("       --") : row.substr(51, 8) + "x") << row;
  }
}

// Hostile inputs and outputs: one "error: ..." line or the verdict, a
// documented status, and nothing left behind.
TEST_F(QelProgram, NastyInputsAndOutputsEndCleanly) {
  tsv();
  // A folder used as an input, an empty file, and a five-byte file that starts like a container.
  std::filesystem::create_directory(dir.file("adir"));
  dir.write("zero.qel", "");
  dir.write("five.qel", std::string("QEL\x02\xff", 5));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_head;
    std::string stdout_text;
  };
  // A folder given as the input is an OSError (status 1) for every command. /dev/null reads as
  // empty and is refused as no container. Decompressing t.tsv into a missing folder reports the
  // bad input (status 2) rather than the folder, and compressing t.tsv onto itself is refused.
  const Case cases[] = {
      {{"compress", "columnar", "adir", "o1.qel"}, 1, "error: OSError: ", ""},
      {{"decompress", "adir", "o2"}, 1, "error: OSError: ", ""},
      {{"info", "adir"}, 1, "error: OSError: ", ""},
      {{"integrity", "adir"}, 1, "error: OSError: ", ""},
      {{"bench", "log", "adir"}, 1, "error: OSError: ", ""},
      {{"info", "/dev/null"}, 2, "/dev/null: not an QEL file\n", ""},
      {{"decompress", "/dev/null", "o3"}, 2, "error: not a valid QEL file (QELError: ", ""},
      {{"compress", "columnar", "t.tsv", "nodir/o4.qel"}, 1, "error: OSError: ", ""},
      {{"decompress", "t.tsv", "nodir/o5"}, 2, "error: not a valid QEL file (QELError: ", ""},
      {{"compress", "columnar", "t.tsv", "t.tsv"}, 1, "error: ", ""},
      {{"decompress", "zero.qel", "o6"}, 2, "error: not a valid QEL file (QELError: ", ""},
      {{"integrity", "zero.qel"}, 1, "", "zero.qel: no integrity trailer (cannot verify)\n"},
      {{"decompress", "five.qel", "o7"}, 2, "error: not a valid QEL file (QELError: ", ""},
      {{"info", "five.qel"}, 0, "", ""},
      {{"integrity", "five.qel"}, 1, "", "five.qel: no integrity trailer (cannot verify)\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ProgramResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << joined << "\nstdout: " << r.out << "\nstderr: " << r.err;
    if (c.stderr_head.empty()) {
      EXPECT_EQ(r.err, "") << joined;
    } else {
      EXPECT_TRUE(starts_with(r.err, c.stderr_head)) << joined << "\nstderr: " << r.err;
    }
    // Every case that writes to standard error must write exactly one line.
    if (!c.stderr_head.empty()) {
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << joined << r.err;
    }
    // Standard output is compared only where the case gives it; otherwise any text is allowed.
    if (!c.stdout_text.empty()) {
      EXPECT_EQ(r.out, c.stdout_text) << joined;
    }
  }
  // The refused write onto t.tsv left its contents unchanged.
  EXPECT_EQ(slurp_file(dir.file("t.tsv")), "a\tb\nc\td\ne\tf\n");
  // info accepts the five-byte file (status 0 above) and reports its codec as id255.
  EXPECT_NE(run({"info", "five.qel"}).out.find("codec       : id255 (255)\n"), std::string::npos);
  std::vector<std::string> left;
  // Only the four files made above remain: no o1 to o7 and no temporary files from any case.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"adir", "five.qel", "t.tsv", "zero.qel"}));
}

TEST_F(QelProgram, QueryableStreamingCompressRoundTrips) {
  std::string table = "id,name,price\n";
  for (int i = 0; i < 500; ++i) table += std::to_string(i) + ",n" + std::to_string(i % 9) + "," + std::to_string(i) + ".25\n";
  dir.write("q.csv", table);
  // 500 rows in groups of 100 make five row groups written while streaming.
  ProgramResult c = run({"compress", "qcolumnar", "q.csv", "q.qel", "--stream", "--row-group", "100"});
  ASSERT_EQ(c.status, 0) << c.err;
  ProgramResult info = run({"info", "q.qel"});
  // A streamed queryable compress still records codec qcolumnar (7).
  EXPECT_NE(info.out.find("codec       : qcolumnar (7)\n"), std::string::npos) << info.out;
  ASSERT_EQ(run({"decompress", "q.qel", "back.csv"}).status, 0);
  EXPECT_EQ(slurp_file(dir.file("back.csv")), table);
}

TEST_F(QelProgram, ChosenDelimiterReplacesTheTypedOne) {
  struct Case {
    std::string delimiter, announced;
  };
  // A tab found in the file is announced in escaped form, not as a raw tab.
  const Case cases[] = {{";", "(delimiter=';')"}, {"\t", "(delimiter='\\t')"}};
  for (const auto& c : cases) {
    std::string table = "name" + c.delimiter + "qty" + c.delimiter + "price\n";
    for (int i = 0; i < 200; ++i)
      table += "item" + std::to_string(i) + c.delimiter + std::to_string(i % 13) + c.delimiter +
               std::to_string(i * 3) + ".5\n";
    dir.write("t.csv", table);
    // The typed "|" matches neither file's delimiter; auto uses the one it finds, names it in its
    // output, and the round trip must still give back the file exactly.
    ProgramResult r = run({"compress", "auto", "t.csv", "t.qel", "--delim", "|"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.announced), std::string::npos) << r.out;
    ASSERT_EQ(run({"decompress", "t.qel", "back.csv"}).status, 0);
    EXPECT_EQ(slurp_file(dir.file("back.csv")), table);
  }
}

}  // namespace
}  // namespace qel::testing_support
