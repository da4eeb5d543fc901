// The optimizer's command line end to end, as the qel_optimize program and
// as `qel optimize`: statuses, standard output and standard error apart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <regex>

#include "common/file_io.h"
#include "optimize/npy_format.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::optimize {
namespace {

using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::ScratchDir;

// Lines "1\n" through "n\n", a form that the text writer reproduces exactly, so decompressed
// output can be compared byte for byte.
std::string seq_text(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

// Each test gets a fresh scratch directory. Both runners start in it, so every relative path in
// the words resolves there.
class OptimizerCli : public ::testing::Test {
 public:
  ScratchDir dir;
  // Both entries run the same command line.
  ProgramResult program(const std::vector<std::string>& words) {
    std::vector<std::string> argv{std::string(QEL_TEST_BINARY_DIR) + "/bin/qel_optimize"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_program(argv, dir.path());
  }
  // Runs the same words as a subcommand of the qel program, prefixed by "optimize".
  ProgramResult via_qel(const std::vector<std::string>& words) {
    std::vector<std::string> args{"optimize"};
    args.insert(args.end(), words.begin(), words.end());
    return testing_support::run_qel(args, dir.path());
  }
};

TEST_F(OptimizerCli, TextRoundTripThroughBothEntries) {
  dir.write("r.txt", seq_text(100000));
  // Runs the same checks through each runner. The second pass overwrites r.qelo and b.txt from the
  // first.
  for (auto run : {&OptimizerCli::program, &OptimizerCli::via_qel}) {
    ProgramResult c = (this->*run)({"compress", "r.txt", "r.qelo"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    // The byte count printed by compress must equal the size of the container it wrote.
    const std::string size = std::to_string(read_file(dir.file("r.qelo")).size());
    EXPECT_TRUE(std::regex_match(c.out, std::regex("wrote r\\.qelo  " + size +
                                                   " bytes  method=[a-z_]+ codec=[a-z0-9]+ mode=lossless\n")))
        << c.out;
    ProgramResult v = (this->*run)({"verify", "r.qelo"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(std::regex_match(v.out, std::regex("OK  integrity verified  100000 values  \\{'mode': 'lossless', "
                                                   "'method': '[a-z_]+', 'codec': '[a-z0-9]+', 'max_abs_error': 0\\}\n")))
        << v.out;
    ProgramResult d = (this->*run)({"decompress", "r.qelo", "b.txt"});
    EXPECT_EQ(d.status, 0);
    EXPECT_TRUE(std::regex_match(d.out, std::regex("wrote b\\.txt  100000 values  \\([a-z_]+/[a-z0-9]+, lossless\\)\n")))
        << d.out;
    EXPECT_EQ(read_file(dir.file("b.txt")), read_file(dir.file("r.txt")));
  }
}

// A .npy input comes back as identical .npy bytes. An uppercase .NPY output is written as text, so
// it starts with -7, -6 and -3, the values i * i - 7 for i = 0, 1 and 2.
TEST_F(OptimizerCli, NpyRoundTripAndTheExactSuffix) {
  Column x;
  for (int i = 0; i < 5000; ++i) x.push_back(static_cast<std::int64_t>(i) * i - 7);
  write_file_atomic(dir.file("in.npy"), npy_int64_file(x));
  ASSERT_EQ(program({"compress", "in.npy", "x.qelo"}).status, 0);
  ASSERT_EQ(program({"decompress", "x.qelo", "out.npy"}).status, 0);
  EXPECT_EQ(read_file(dir.file("out.npy")), read_file(dir.file("in.npy")));
  ASSERT_EQ(program({"decompress", "x.qelo", "out.NPY"}).status, 0);
  EXPECT_EQ(read_file(dir.file("out.NPY")).substr(0, 9), "-7\n-6\n-3\n");
}

// A bound of 0.01 on the integers 1 to 1000 must report max_err=9. Compress prints the first 16
// hex digits of the certificate hash, and verify prints all 64.
TEST_F(OptimizerCli, BoundedCompressPrintsItsCertificate) {
  dir.write("r.txt", seq_text(1000));
  ProgramResult c = program({"compress", "r.txt", "b.qelo", "--bound", "0.01"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(std::regex_match(
      c.out, std::regex("wrote b\\.qelo  [0-9]+ bytes  method=[a-z_]+ codec=[a-z0-9]+ mode=bounded max_err=9\n"
                        "certificate: [0-9a-f]{16} \\.\\.\\.\n")))
      << c.out;
  // The offset 13 used below is the length of "certificate: ", so the substring is the 16 printed
  // digits.
  ProgramResult v = program({"verify", "b.qelo"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(std::regex_match(
      v.out, std::regex("OK  integrity verified  1000 values  \\{'mode': 'bounded', 'method': '[a-z_]+', 'codec': "
                        "'[a-z0-9]+', 'max_abs_error': 9\\}\n"
                        "bound certificate: \\{'mode': 'bounded', 'max_abs_error': 9, 'container_sha256': "
                        "'[0-9a-f]{64}', 'certificate_sha256': '([0-9a-f]{16})[0-9a-f]{48}'\\}\n")))
      << v.out;
  // The certificate printed at compress is the one verify shows.
  EXPECT_NE(v.out.find("'certificate_sha256': '" + c.out.substr(c.out.find("certificate: ") + 13, 16)),
            std::string::npos);
}

// A bound of 0, a negative one or one that is not a number selects the
// lossless mode: step 0, the column back exactly, no certificate at compress
// or verify.
TEST_F(OptimizerCli, BoundsOfZeroOrLessAndNanAreLossless) {
  // The container written without --bound is the reference that every non-positive or NaN bound
  // must reproduce.
  dir.write("r.txt", seq_text(1000));
  ASSERT_EQ(program({"compress", "r.txt", "plain.qelo"}).status, 0);
  for (const std::string bound : {"0", "-0.5", "-0", "nan", "-inf", "-1e308"}) {
    SCOPED_TRACE(bound);
    ProgramResult c = program({"compress", "r.txt", "l.qelo", "--bound", bound});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    EXPECT_TRUE(std::regex_match(c.out, std::regex("wrote l\\.qelo  [0-9]+ bytes  method=[a-z_]+ codec=[a-z0-9]+ "
                                                   "mode=lossless\n")))
        << c.out;
    // The very container a compress without a bound writes.
    EXPECT_EQ(read_file(dir.file("l.qelo")), read_file(dir.file("plain.qelo")));
    ProgramResult v = program({"verify", "l.qelo"});
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("'mode': 'lossless'"), std::string::npos) << v.out;
    EXPECT_EQ(v.out.find("certificate"), std::string::npos) << v.out;
    ASSERT_EQ(program({"decompress", "l.qelo", "back.txt"}).status, 0);
    EXPECT_EQ(read_file(dir.file("back.txt")), read_file(dir.file("r.txt")));
  }
}

// Words are read by position only. "--bound=0.01" is not taken as a bound, so that compress stays
// lossless. A leading --bound becomes the input path, and when --bound repeats, the first value
// wins. Extra words after verify are ignored. "help", an unknown capitalised command and an empty
// command line all print usage; only the empty one exits 0.
TEST_F(OptimizerCli, WordsAreReadByPosition) {
  dir.write("r.txt", seq_text(1000));
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out_part;  // must appear in stdout
    std::string err_part;  // must appear in stderr ("" = stderr empty)
  };
  const std::vector<Case> cases = {
      {{"compress", "r.txt", "a.qelo", "--bound=0.01"}, 0, "mode=lossless", ""},
      {{"compress", "--bound", "0.01", "r.txt", "b.qelo"}, 1, "", "error: OSError: [Errno 2] No such file or directory: '--bound'"},
      {{"compress", "r.txt", "c.qelo", "--bound", "0.01", "--bound", "0"}, 0, "mode=bounded max_err=9", ""},
      {{"compress", "r.txt", "d.qelo", "--bound"}, 1, "", "error: IndexError: --bound needs a value after it"},
      {{"compress", "r.txt", "e.qelo", "--bound", "wide"}, 1, "", "error: ValueError: could not convert string to float: 'wide'"},
      // A positive infinity would be a bounded mode without a step: refused
      // before the column is read.
      {{"compress", "r.txt", "g.qelo", "--bound", "Infinity"}, 1, "",
       "error: ValueError: --bound: Infinity is out of range (a positive bound is finite)"},
      {{"compress", "r.txt"}, 1, "", "error: IndexError: missing output path (word 3)"},
      {{"compress"}, 1, "", "error: IndexError: missing input path (word 2)"},
      {{"decompress", "a.qelo"}, 1, "", "error: IndexError: missing output path (word 3)"},
      {{"verify", "a.qelo", "ignored", "words"}, 0, "OK  integrity verified  1000 values", ""},
      {{"help"}, 1, "CLI:  qel-optimize compress  in.npy  out.qelo  [--bound 0.01]\n", ""},
      {{"--help"}, 1, "qel_optimize", ""},
      {{"Compress", "r.txt", "f.qelo"}, 1, "qel_optimize", ""},
      {{}, 0, "      qel-optimize verify     in.qelo\n\n", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    ProgramResult r = program(c.words);
    EXPECT_EQ(r.status, c.status) << joined << r.err;
    EXPECT_NE(r.out.find(c.out_part), std::string::npos) << joined << "\n" << r.out;
    // An empty err_part means stderr must be empty. Otherwise stderr must be exactly that one line
    // and stdout must stay empty.
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "") << joined;
    } else {
      EXPECT_EQ(r.err, c.err_part + "\n") << joined;
      EXPECT_EQ(r.out, "") << joined;
    }
  }
  // Each of these compresses failed, so each must leave no output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("b.qelo")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("f.qelo")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("g.qelo")));
  // 55 is the length of the banner line, including its newline.
  EXPECT_EQ(program({}).out.substr(0, 55), "qel_optimize: QEL adaptive numeric/columnar compressor\n");
}

// The column {0, int64 max} with a bound of 0.25 makes compress fail with an overflow error. The
// existing out.qelo keeps its bytes, and the directory holds only the input and that file.
TEST_F(OptimizerCli, ABoundThatCannotBeKeptWritesNothing) {
  write_file_atomic(dir.file("edge.npy"), npy_int64_file(Column{0, std::numeric_limits<std::int64_t>::max()}));
  dir.write("out.qelo", "keep me");
  ProgramResult r = program({"compress", "edge.npy", "out.qelo", "--bound", "0.25"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: OverflowError: cannot keep the error bound", 0), 0u) << r.err;
  EXPECT_EQ(read_file(dir.file("out.qelo")), "keep me");
  EXPECT_EQ(dir.entry_count(), 2u);  // no temporary file left
}

TEST_F(OptimizerCli, DamagedContainerFailsWithTheTrailerMessage) {
  dir.write("r.txt", seq_text(500));
  ASSERT_EQ(program({"compress", "r.txt", "r.qelo"}).status, 0);
  std::string bytes = read_file(dir.file("r.qelo"));
  // Flipping the low bit of the last byte corrupts the trailer, so verify must report a trailer
  // mismatch.
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  dir.write("bad.qelo", bytes);
  for (auto run : {&OptimizerCli::program, &OptimizerCli::via_qel}) {
    ProgramResult v = (this->*run)({"verify", "bad.qelo"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.out, "");
    EXPECT_EQ(v.err, "error: ValueError: integrity check failed (QELO trailer mismatch)\n");
    ProgramResult d = (this->*run)({"decompress", "bad.qelo", "out.txt"});
    EXPECT_EQ(d.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.txt")));
  }
  // A file with a different magic fails with its own message, before any trailer is checked.
  dir.write("not.qelo", "QELX and more");
  EXPECT_EQ(program({"verify", "not.qelo"}).err, "error: AssertionError: not an QELO container\n");
}

// An output path naming the input is refused with SameFileError before writing. This also holds
// when the path is spelled differently, as with "./r.qelo", and the input keeps its content.
TEST_F(OptimizerCli, AnInputIsNeverReplacedByItsOwnOutput) {
  const std::string text = seq_text(300);
  dir.write("r.txt", text);
  ProgramResult c = program({"compress", "r.txt", "r.txt"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err.rfind("error: SameFileError: ", 0), 0u) << c.err;
  EXPECT_EQ(read_file(dir.file("r.txt")), text);
  ASSERT_EQ(program({"compress", "r.txt", "r.qelo"}).status, 0);
  const std::string container = read_file(dir.file("r.qelo"));
  EXPECT_EQ(program({"decompress", "r.qelo", "./r.qelo"}).status, 1);
  EXPECT_EQ(read_file(dir.file("r.qelo")), container);
}

// Replacing an existing 0600 file keeps that mode. The new content starts with the QELO magic.
TEST_F(OptimizerCli, ReplacedOutputsKeepTheirMode) {
  dir.write("r.txt", seq_text(100));
  dir.write("r.qelo", "old");
  ASSERT_EQ(::chmod(dir.file("r.qelo").c_str(), 0600), 0);
  ASSERT_EQ(program({"compress", "r.txt", "r.qelo"}).status, 0);
  EXPECT_EQ(testing_support::file_mode(dir.file("r.qelo")), 0600u);
  EXPECT_EQ(read_file(dir.file("r.qelo")).substr(0, 4), "QELO");
}

}  // namespace
}  // namespace qel::optimize
