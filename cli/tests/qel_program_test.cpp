// End-to-end runs of the built qel program: statuses, standard output and
// standard error checked separately.
#include <gtest/gtest.h>

#include <filesystem>

#include "container/tests/test_support.h"
#include "tests/support/run_program.h"

namespace qel::testing_support {
namespace {

bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

class QelProgram : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string tsv() { return dir.write("t.tsv", "a\tb\nc\td\ne\tf\n"); }
  ProgramResult run(const std::vector<std::string>& args) { return run_qel(args, dir.path()); }
};

TEST_F(QelProgram, StatusesAndErrorLines) {
  tsv();
  dir.write("not_container.bin", "hello world, not a container at all, long enough to matter.");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_head;
  };
  const Case cases[] = {
      {{"--version"}, 0, ""},
      {{}, 2, ""},
      {{"verify", "auto", "x"}, 2, ""},
      {{"compress", "columnar", "t.tsv", "bad.qel", "--delim", "\\"}, 1, "error: "},
      {{"decompress", "missing.qel", "out"}, 1, "error: "},
      {{"decompress", "t.tsv", "out"}, 2, "error: not a valid QEL file (QELError: "},
      {{"info", "t.tsv"}, 2, "t.tsv: not an QEL file"},
      {{"integrity", "not_container.bin"}, 1, ""},
      {{"video", "x.y4m", "out"}, 1, "error: the video engine is not installed in this build ("},
      {{"optimize"}, 1, "error: the optimize engine is not installed in this build ("},
      {{"vault", "serve", "c.qel"}, 1, "error: the vault self-host module is not available ("},
      {{"compress", "jsondoc", "t.tsv", "s.qel", "--stream"}, 1, "error: "},
      {{"compress", "log", "t.tsv", "s.qel", "--stream", "--chunk-lines", "-1"}, 1, "error: "},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ProgramResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << joined << "\nstdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_TRUE(starts_with(r.err, c.stderr_head)) << joined << "\nstderr: " << r.err;
    if (c.status != 0 && !c.stderr_head.empty()) {
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line expected: " << r.err;
    }
  }
  EXPECT_EQ(run({"--version"}).out, "QEL 0.2.3\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("bad.qel")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("s.qel")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
  EXPECT_TRUE(run({"video", "x.y4m", "out"}).out.empty());
}

TEST_F(QelProgram, TabDelimitedRoundTripInfoAndIntegrity) {
  tsv();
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
  EXPECT_EQ(ok.out.substr(at + ok_head.size() + 16), "\xE2\x80\xA6, byte-for-byte)\n");

  std::string blob = slurp_file(dir.file("t.qel"));
  dir.write("cut.qel", blob.substr(0, blob.size() - 36));
  ProgramResult cut = run({"integrity", "cut.qel"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, "cut.qel: no integrity trailer (cannot verify)\n");

  // The temporary reconstruction never outlives the command, failed or not.
  std::filesystem::create_directory(dir.file("tmp"));
  ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
  std::string flipped = blob;
  flipped[7] = static_cast<char>(flipped[7] ^ 0x55);
  dir.write("flip.qel", flipped);
  ProgramResult bad = run({"integrity", "flip.qel"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(starts_with(bad.err, "flip.qel: INTEGRITY FAIL \xE2\x80\x94 file is corrupt or not decodable ("))
      << bad.err;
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
  EXPECT_TRUE(starts_with(c.out, "[auto] selected codec: ")) << c.out;
  EXPECT_NE(c.out.find("  [--optimize size]\n"), std::string::npos);

  ProgramResult b = run({"bench", "json", "e.ndjson", "--backend", "zstd"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find("\n=== QEL bench: json / e.ndjson (full) ===\n"), std::string::npos) << b.out;
  EXPECT_NE(b.out.find(std::string(62, '-') + "\n"), std::string::npos);
  int rows = 0;
  for (const char* name : {"QEL (structure-aware)", "gzip -9", "bzip2 -9", "xz/lzma -9", "zstd -19", "brotli q11"})
    rows += b.out.find(name) != std::string::npos;
  EXPECT_EQ(rows, 6);

  dir.write("empty", "");
  ProgramResult e = run({"bench", "log", "empty"});
  EXPECT_EQ(e.status, 0) << e.err;
}

TEST_F(QelProgram, QueryableStreamingCompressRoundTrips) {
  std::string table = "id,name,price\n";
  for (int i = 0; i < 500; ++i) table += std::to_string(i) + ",n" + std::to_string(i % 9) + "," + std::to_string(i) + ".25\n";
  dir.write("q.csv", table);
  ProgramResult c = run({"compress", "qcolumnar", "q.csv", "q.qel", "--stream", "--row-group", "100"});
  ASSERT_EQ(c.status, 0) << c.err;
  ProgramResult info = run({"info", "q.qel"});
  EXPECT_NE(info.out.find("codec       : qcolumnar (7)\n"), std::string::npos) << info.out;
  ASSERT_EQ(run({"decompress", "q.qel", "back.csv"}).status, 0);
  EXPECT_EQ(slurp_file(dir.file("back.csv")), table);
}

TEST_F(QelProgram, ChosenDelimiterReplacesTheTypedOne) {
  std::string table = "name;qty;price\n";
  for (int i = 0; i < 200; ++i)
    table += "item" + std::to_string(i) + ";" + std::to_string(i % 13) + ";" + std::to_string(i * 3) + ".5\n";
  dir.write("t.csv", table);
  ProgramResult c = run({"compress", "auto", "t.csv", "t.qel", "--delim", "|"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("(delimiter=';')"), std::string::npos) << c.out;
  ASSERT_EQ(run({"decompress", "t.qel", "back.csv"}).status, 0);
  EXPECT_EQ(slurp_file(dir.file("back.csv")), table);
}

}  // namespace
}  // namespace qel::testing_support
