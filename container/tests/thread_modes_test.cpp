// The thread count changes how work is scheduled, never what comes out: the
// same command under QEL_THREADS=1 (everything on one thread, in order) and
// QEL_THREADS=8 leaves the same bytes, prints the same lines, ends with the
// same status and leaves the same files behind, for the queryable codecs,
// the stream container and queryable streaming, failures included; queries
// answer alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ProgramResult;
using testing_support::qel_program;
using testing_support::run_program;
using testing_support::ScratchDir;
using testing_support::slurp_file;

// Path of the fault-injecting probe built beside the tests; only cases with `probe` set run it
// instead of the qel program.
std::string probe_program() { return std::string(QEL_TEST_BINARY_DIR) + "/tests/thread_modes_probe"; }

// Elapsed times are the one part of a summary that may differ.
std::string without_times(const std::string& text) {
  // Rewrites each elapsed time such as "(12.3s" to "(T s", so a summary line "done (12.3s)" reads
  // "done (T s)" under either thread count.
  return std::regex_replace(text, std::regex(R"(\(\d+\.\ds)"), "(T s");
}

// Everything one run leaves behind, compared field by field by expect_same.
struct Outcome {
  ProgramResult run;
  bool output_exists = false;
  std::string output;
  std::vector<std::string> folder;  // names left in the folder
};

// Runs `argv` (output path last but one, or as given) in a fresh folder
// holding `input`, with QEL_THREADS set to `threads`.
Outcome run_with_threads(const std::string& threads, const std::vector<std::string>& argv, const std::string& input,
                         const std::string& input_name) {
  // A fresh scratch folder per run, so the listing below holds only what this run left.
  ScratchDir dir;
  dir.write(input_name, input);
  // env sets QEL_THREADS for the child alone, leaving the test process's own environment
  // untouched.
  std::vector<std::string> full{"/usr/bin/env", "QEL_THREADS=" + threads};
  full.insert(full.end(), argv.begin(), argv.end());
  Outcome o;
  // The folder is the working directory, so relative names like "t.csv" and "out.qel" in the case
  // arguments resolve inside it.
  o.run = run_program(full, dir.path());
  o.run.out = without_times(o.run.out);
  // The output is always looked for as out.qel, the name every case passes.
  o.output_exists = std::filesystem::exists(dir.file("out.qel"));
  if (o.output_exists) o.output = slurp_file(dir.file("out.qel"));
  // The listing includes the input file; sorting removes directory_iterator's unspecified order,
  // so only the set of names is compared.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) o.folder.push_back(e.path().filename());
  std::sort(o.folder.begin(), o.folder.end());
  return o;
}

void expect_same(const Outcome& one, const Outcome& many, const std::string& what) {
  // On a status mismatch, both runs' stderr is shown to explain it.
  EXPECT_EQ(one.run.status, many.run.status) << what << "\n" << one.run.err << many.run.err;
  EXPECT_EQ(one.run.out, many.run.out) << what;
  EXPECT_EQ(one.run.err, many.run.err) << what;
  EXPECT_EQ(one.output_exists, many.output_exists) << what;
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch reports the two sizes instead of printing
  // both whole containers.
  EXPECT_TRUE(one.output == many.output) << what << ": outputs differ (" << one.output.size() << " vs "
                                         << many.output.size() << " bytes)";
  EXPECT_EQ(one.folder, many.folder) << what;
}

// A table of several row groups, typed columns, a header, ragged rows for
// the tail region and quoted cells.
std::string table_csv(int rows) {
  // Header first; then `rows` data rows plus the ragged lines.
  std::string s = "id,ts,amount,city,note\n";
  const char* cities[] = {"oslo", "lima", "pune", "kyiv"};
  unsigned x = 11;
  for (int i = 0; i < rows; ++i) {
    // Fixed-seed linear congruential step with 32-bit unsigned wraparound, so every call gives
    // byte-identical input to both runs.
    x = x * 1103515245u + 12345u;
    s += std::to_string(1000 + i) + ",2024-01-01T00:" + std::to_string(10 + i % 50) + ":00," +
         std::to_string(x % 10000) + "." + std::to_string(x % 90 + 10) + "," + cities[(x >> 9) % 4] + ",";
    // Rows 0, 7, 14, … carry a quoted cell with doubled inner quotes; the others a plain "n…"
    // token.
    s += i % 7 == 0 ? "\"said \"\"hi\"\"\"" : "n" + std::to_string(x % 1000);
    s += "\n";
    // After rows 5, 42, 79, … a two-field line is added; 700 rows give 19 of them.
    if (i % 37 == 5) s += "ragged,row\n";
  }
  return s;
}

// Many records that are not rows: the tail region runs to several chunks.
std::string ragged_csv(std::size_t bytes) {
  // One real row under the header, then two-field records until the text reaches `bytes`; 2600000
  // makes a tail spanning several chunks.
  std::string s = "a,b,c\n1,2,3\n";
  unsigned x = 5;
  while (s.size() < bytes) {
    x = x * 1103515245u + 12345u;
    s += std::to_string(x) + "," + std::to_string(x >> 7) + "\n";
  }
  return s;
}

// One JSON object per line; i=3 gives {"id":3,"kind":"view","v":21.3}, since 3 % 3 == 0 picks
// "view" and 21 % 101 = 21.
std::string events_ndjson(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i) {
    s += "{\"id\":" + std::to_string(i) + ",\"kind\":\"" + (i % 3 ? "click" : "view") + "\",\"v\":" +
         std::to_string(i * 7 % 101) + "." + std::to_string(i % 10) + "}\n";
    // A non-object line follows rows 9, 59, 109, …; 600 rows give 12.
    if (i % 50 == 9) s += "[\"not an object\"]\n";
  }
  return s;
}

// Fixed-shape log lines with four rotating worker names.
std::string log_lines(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i)
    s += "2024-05-01 12:00:" + std::to_string(10 + i % 50) + " INFO worker-" + std::to_string(i % 4) +
         " handled request " + std::to_string(i * 31) + " in " + std::to_string(i % 97) + " ms\n";
  return s;
}

// Minimal VCF: a fileformat line, a header with three samples, genotypes cycling at different
// rates per sample.
std::string small_vcf(int rows) {
  std::string s = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n";
  const char* gts[] = {"0/0", "0/1", "1/1", "./."};
  for (int i = 0; i < rows; ++i)
    s += "1\t" + std::to_string(1000 + i * 17) + "\t.\tA\tG\t" + std::to_string(30 + i % 40) + "\tPASS\tDP=" +
         std::to_string(i % 60) + "\tGT\t" + gts[i % 4] + "\t" + gts[(i / 3) % 4] + "\t" + gts[(i / 7) % 4] + "\n";
  return s;
}

// Every third line (i % 3 == 0) is a failed root login, the rest accepted logins.
std::string ssh_log(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i)
    s += "Dec 14 12:" + std::to_string(10 + i % 50) + ":0" + std::to_string(i % 10) + " gate sshd[" +
         std::to_string(2000 + i % 300) + "]: " + (i % 3 ? "Accepted publickey for ops" : "Failed password for root") +
         " from 10.0." + std::to_string(i % 7) + "." + std::to_string(i % 250) + " port " + std::to_string(40000 + i) +
         " ssh2\n";
  return s;
}

// One command to run under both thread counts; `args` for probe cases are CASE INPUT OUTPUT.
struct Case {
  std::string name;
  std::string input_name;
  std::string input;
  std::vector<std::string> args;  // after the program
  bool probe = false;             // the fault-injecting probe instead of qel
};

std::vector<Case> cases() {
  // Built once and shared by several cases, so they see the same bytes.
  const std::string csv = table_csv(700);
  const std::string json = events_ndjson(600);
  // The first fourteen cases drive qel and must succeed; the last four drive the probe and fail by
  // design. The columnar stream case appends a second table, header included, of 4000 rows after
  // the first.
  std::vector<Case> all = {
      {"qcolumnar, many row groups", "t.csv", csv,
       {"compress", "qcolumnar", "t.csv", "out.qel", "--keep-queryable", "--row-group", "16", "--preset", "1"}},
      {"qcolumnar, quoted, bloom", "t.csv", csv,
       {"compress", "qcolumnar", "t.csv", "out.qel", "--keep-queryable", "--row-group", "40", "--quoted", "--bloom",
        "--preset", "1"}},
      {"qcolumnar, block back-end zstd", "t.csv", csv,
       {"compress", "qcolumnar", "t.csv", "out.qel", "--keep-queryable", "--row-group", "16", "--block-backend",
        "zstd", "--preset", "1"}},
      {"qcolumnar, one large block", "t.csv", csv, {"compress", "qcolumnar", "t.csv", "out.qel", "--preset", "1"}},
      {"qcolumnar, tail of several chunks", "r.csv", ragged_csv(2600000),
       {"compress", "qcolumnar", "r.csv", "out.qel", "--keep-queryable", "--preset", "0"}},
      {"qjson", "e.ndjson", json,
       {"compress", "qjson", "e.ndjson", "out.qel", "--keep-queryable", "--row-group", "25", "--preset", "1"}},
      {"qjson2", "e.ndjson", json, {"compress", "qjson2", "e.ndjson", "out.qel", "--keep-queryable", "--preset", "1"}},
      {"qcolumnar streaming", "t.csv", csv,
       {"compress", "qcolumnar", "t.csv", "out.qel", "--stream", "--row-group", "16", "--preset", "1"}},
      {"qjson streaming", "e.ndjson", json,
       {"compress", "qjson", "e.ndjson", "out.qel", "--stream", "--row-group", "25", "--preset", "1"}},
      {"json stream, many frames", "e.ndjson", json,
       {"compress", "json", "e.ndjson", "out.qel", "--stream", "--chunk-lines", "37", "--preset", "1"}},
      {"log stream, many frames", "l.log", log_lines(900),
       {"compress", "log", "l.log", "out.qel", "--stream", "--chunk-lines", "50", "--preset", "1"}},
      {"vcf stream, many frames", "v.vcf", small_vcf(500),
       {"compress", "vcf", "v.vcf", "out.qel", "--stream", "--chunk-lines", "60", "--preset", "1"}},
      {"ssh stream, many frames", "a.log", ssh_log(700),
       {"compress", "ssh", "a.log", "out.qel", "--stream", "--chunk-lines", "90", "--preset", "1"}},
      {"columnar stream, one frame larger than the rest", "t.csv", csv + table_csv(4000),
       {"compress", "columnar", "t.csv", "out.qel", "--stream", "--chunk-lines", "700", "--preset", "1"}},
      {"gate refuses a queryable container", "t.csv", csv, {"queryable-gate", "t.csv", "out.qel"}, true},
      {"gate refuses queryable streaming", "t.csv", csv, {"queryable-stream-gate", "t.csv", "out.qel"}, true},
      {"stream chunk fails its check", "e.ndjson", events_ndjson(5) + "{\"id\":\"BAD\"}\n" + json,
       {"stream-gate", "e.ndjson", "out.qel"}, true},
      {"stream chunk fails to encode", "e.ndjson", events_ndjson(9) + "{\"id\":\"FAIL\"}\n" + json,
       {"stream-encode-error", "e.ndjson", "out.qel"}, true},
  };
  // Returned by value; each test calls cases() and gets its own copy.
  return all;
}

TEST(ThreadModes, OneThreadAndEightLeaveTheSameBytesAndSayTheSame) {
  for (const Case& c : cases()) {
    // Probe cases run the probe, all others the qel program.
    std::vector<std::string> argv{c.probe ? probe_program() : qel_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome one = run_with_threads("1", argv, c.input, c.input_name);
    Outcome many = run_with_threads("8", argv, c.input, c.input_name);
    expect_same(one, many, c.name);
    if (!c.probe) {
      // Only qel runs must succeed; probe statuses are pinned down by the next test.
      EXPECT_EQ(one.run.status, 0) << c.name << "\n" << one.run.err;
    }
  }
}

TEST(ThreadModes, FailuresEndTheRunAsTheSerialRunDoes) {
  // What each injected failure leaves, whatever the thread count.
  for (const Case& c : cases()) {
    // Only the four probe cases are examined here.
    if (!c.probe) continue;
    std::vector<std::string> argv{probe_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome many = run_with_threads("8", argv, c.input, c.input_name);
    // An encode failure ends with status 1, the InvalidValue text naming the offending line on
    // stderr, and no container.
    if (c.name == "stream chunk fails to encode") {
      EXPECT_EQ(many.run.status, 1) << c.name;
      EXPECT_NE(many.run.err.find("injected failure in chunk holding {\"id\":\"FAIL\"}"), std::string::npos)
          << many.run.err;
      EXPECT_FALSE(many.output_exists) << c.name;
    } else if (c.name == "stream chunk fails its check") {
      // A stream chunk failing its check gives status 2 and a refusal line, yet the finished
      // container stays.
      EXPECT_EQ(many.run.status, 2) << c.name;
      EXPECT_NE(many.run.out.find("  !! REFUSING TO TRUST THIS OUTPUT\n"), std::string::npos) << many.run.out;
      EXPECT_TRUE(many.output_exists) << c.name;  // the container stays, complete
    } else {
      // Both queryable gates print exactly one refusal line on stdout, exit 2 and keep no output.
      EXPECT_EQ(many.run.status, 2) << c.name;
      EXPECT_EQ(many.run.out, "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n") << c.name;
      EXPECT_FALSE(many.output_exists) << c.name;
    }
    // The folder holds the input plus out.qel when kept; any other count means a temporary file
    // survived.
    EXPECT_EQ(many.folder.size(), many.output_exists ? 2u : 1u) << c.name << ": something was left behind";
  }
}

// Queries over one container must answer the same under one and eight threads.
TEST(ThreadModes, QueriesAnswerAlike) {
  ScratchDir dir;
  dir.write("t.csv", table_csv(3000));
  // The container is built once, serially; only the queries vary the thread count.
  ProgramResult made = run_program({"/usr/bin/env", "QEL_THREADS=1", qel_program(), "compress", "qcolumnar", "t.csv",
                                    "t.qel", "--keep-queryable", "--row-group", "64", "--preset", "1"},
                                   dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  // The last two queries match nothing, on a value absent from the data and on a column that does
  // not exist; whatever status they end with must agree.
  const std::vector<std::vector<std::string>> queries = {
      {"--eq", "city:lima", "--limit", "100000"},
      {"--eq", "city:lima", "--select", "note,id,id", "--limit", "100000"},
      {"--where", "amount:100:2000", "--eq", "city:pune", "--limit", "100000"},
      {"--where", "id:1500:1600", "--select", "ts"},
      {"--limit", "100000"},
      {"--eq", "city:nowhere"},
      {"--eq", "nosuch:1"},
  };
  for (const auto& q : queries) {
    std::vector<std::string> argv{"/usr/bin/env", "QEL_THREADS=1", qel_program(), "query", "t.qel"};
    argv.insert(argv.end(), q.begin(), q.end());
    ProgramResult one = run_program(argv, dir.path());
    // Only the thread setting changes between the two query runs.
    argv[1] = "QEL_THREADS=8";
    ProgramResult many = run_program(argv, dir.path());
    EXPECT_EQ(one.status, many.status) << q[1];
    // Query output may carry elapsed times too, so they are stripped before comparing.
    EXPECT_EQ(without_times(one.out), without_times(many.out)) << q[1];
    EXPECT_EQ(one.err, many.err) << q[1];
  }
}

}  // namespace
}  // namespace qel
