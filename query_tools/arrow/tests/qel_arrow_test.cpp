// `qel arrow` through the real module: the files it writes are read back by
// pyarrow (a separate implementation) and must hold read_qel's table.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <gtest/gtest.h>

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "container/compress.h"
#include "readers/arrow_adapter.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::run_qel;
using testing_support::ScratchDir;
using testing_support::slurp_file;

// Reads FILE with pyarrow (IPC file or Feather) and writes the table back
// with pyarrow's own IPC writer to OUT.
const char* PYARROW_COPY = R"(
import sys, pyarrow as pa, pyarrow.feather as feather, pyarrow.ipc as ipc
src, fmt, out = sys.argv[1:]
table = ipc.open_file(src).read_all() if fmt == "ipc" else feather.read_table(src)
with ipc.new_file(out, table.schema) as w:
    w.write_table(table)
)";

// Reads FILE (IPC file or Feather) with pyarrow, runs its full validation
// (UTF-8 of every string included) and prints the field names and the
// values of the last column as JSON.
const char* PYARROW_VALIDATE = R"(
import json, sys, pyarrow.feather as feather, pyarrow.ipc as ipc
src, fmt = sys.argv[1:]
table = ipc.open_file(src).read_all() if fmt == "ipc" else feather.read_table(src)
table.validate(full=True)
print(json.dumps([table.schema.names, table.column(table.num_columns - 1).to_pylist()]))
)";

std::shared_ptr<arrow::Table> read_ipc(const std::string& path) {
  auto file = arrow::io::ReadableFile::Open(path).ValueOrDie();
  auto reader = arrow::ipc::RecordBatchFileReader::Open(file).ValueOrDie();
  return reader->ToTable().ValueOrDie();
}

class QelArrow : public ::testing::Test {
 protected:
  ScratchDir dir;

  std::string make_from(const std::string& codec, const std::string& name, const std::string& input) {
    const std::string src = dir.write(name + ".in", input);
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    compress(codec, src, dir.file(name), o);
    return name;
  }

  std::string make() {
    std::string csv;
    for (int i = 0; i < 5000; ++i)
      csv += std::to_string(i * 7 - 100) + ",name " + std::to_string(i % 13) + (i % 5 ? ",\"q\"" : ",é") + "," +
             std::to_string(i) + ".25\n";
    std::string src = dir.write("t.csv", csv);
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    o.row_group = 1000;
    compress("qcolumnar", src, dir.file("t.qel"), o);
    return dir.file("t.qel");
  }
};

TEST_F(QelArrow, BothFormatsReadBackInPyarrowEqualToReadQel) {
  const std::string qel = make();
  auto expected = read_qel(qel).table;
  ASSERT_EQ(expected->num_rows(), 5000);
  struct Case {
    std::vector<std::string> args;
    std::string format, written;
  };
  for (const Case& c : std::vector<Case>{{{"arrow", "t.qel"}, "ipc", "t.qel.arrow"},
                                         {{"arrow", "t.qel", "--format", "feather"}, "feather", "t.qel.feather"},
                                         {{"arrow", "t.qel", "out.bin", "--format", "ipc"}, "ipc", "out.bin"}}) {
    ProgramResult r = run_qel(c.args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string path = dir.file(c.written);
    EXPECT_EQ(r.out, "wrote " + with_commas(static_cast<long long>(file_size(path))) + " bytes -> " + c.written +
                         "  (" + c.format + ")\n");
    ProgramResult py = run_program({"/usr/bin/env", "python3", "-c", PYARROW_COPY, path, c.format,
                                    dir.file("copy.arrow")});
    ASSERT_EQ(py.status, 0) << py.err;
    auto back = read_ipc(dir.file("copy.arrow"));
    EXPECT_TRUE(back->Equals(*expected)) << c.written << "\n" << back->ToString().substr(0, 400);
  }
}

TEST_F(QelArrow, FeatherIsCompressedAndSmallerThanThePlainIpcFile) {
  make();
  ASSERT_EQ(run_qel({"arrow", "t.qel"}, dir.path()).status, 0);
  ASSERT_EQ(run_qel({"arrow", "t.qel", "--format", "feather"}, dir.path()).status, 0);
  EXPECT_LT(file_size(dir.file("t.qel.feather")), file_size(dir.file("t.qel.arrow")));
}

TEST_F(QelArrow, NonQueryableInputFailsWithoutLeavingAFile) {
  dir.write("plain.csv", "a,b\n1,2\n");
  const std::size_t before = dir.entry_count();
  for (const std::string input : {"plain.csv", "missing.qel"}) {
    ProgramResult r = run_qel({"arrow", input}, dir.path());
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(input), std::string::npos) << r.err;
  }
  EXPECT_EQ(dir.entry_count(), before);
}

// An Arrow string holds UTF-8 only, so a container whose returned text is
// not UTF-8 is refused, in both formats, before any file is made: one error
// line naming the column, status 1, and an output already there untouched.
TEST_F(QelArrow, TextThatIsNotUtf8IsRefusedWithoutWritingAFile) {
  struct Case {
    std::string container, error;
  };
  const std::vector<Case> cases{
      {make_from("qcolumnar", "cell.qel", "id,name\n1,caf\xe9\n"),
       "error: UnicodeDecodeError: column 'c1': a cell is not UTF-8 text, which Arrow requires ('utf-8' codec "
       "can't decode byte 0xe9 in position 3: unexpected end of data)\n"},
      {make_from("qjson", "json.qel", "{\"id\": 1, \"name\": \"ok\"}\n{\"id\": 2, \"name\": \"\\udce9\"}\n"),
       "error: UnicodeDecodeError: column 'c1': a cell is not UTF-8 text, which Arrow requires ('utf-8' codec "
       "can't decode byte 0xed in position 0: invalid continuation byte)\n"},
  };
  dir.write("kept.arrow", "earlier bytes");
  const std::size_t before = dir.entry_count();
  for (const Case& c : cases) {
    for (const std::string format : {"ipc", "feather"}) {
      for (const std::vector<std::string>& output : {std::vector<std::string>{}, {"kept.arrow"}}) {
        std::vector<std::string> args{"arrow", c.container, "--format", format};
        args.insert(args.begin() + 2, output.begin(), output.end());
        ProgramResult r = run_qel(args, dir.path());
        EXPECT_EQ(r.status, 1) << c.container << " " << format;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error);
      }
    }
  }
  EXPECT_EQ(dir.entry_count(), before);
  EXPECT_EQ(slurp_file(dir.file("kept.arrow")), "earlier bytes");
}

// Multi-byte characters and empty texts are UTF-8 and write files that pass
// pyarrow's full validation; a column name that is not UTF-8 never reaches
// the file, whose columns carry the default names.
TEST_F(QelArrow, Utf8TextWritesFilesThatPassFullValidation) {
  struct Case {
    std::string container, printed;
  };
  const std::string values = R"(["caf\u00e9", "", "\u65e5\u672c", "\ud83d\ude00"]])";
  const std::vector<Case> cases{
      {make_from("qcolumnar", "text.qel", "id,name\n1,caf\u00e9\n2,\n3,\u65e5\u672c\n4,\U0001F600\n"),
       R"([["c0", "c1"], )" + values},
      {make_from("qcolumnar", "header.qel", "id,caf\xe9\n1,x\n2,y\n"), R"([["c0", "c1"], ["x", "y"]])"},
      {make_from("qjson", "json.qel",
                 "{\"id\": 1, \"caf\xe9\": \"caf\u00e9\"}\n{\"id\": 2, \"caf\xe9\": \"\"}\n"
                 "{\"id\": 3, \"caf\xe9\": \"\\u65e5\\u672c\"}\n{\"id\": 4, \"caf\xe9\": \"\\ud83d\\ude00\"}\n"),
       R"([["c0", "c1"], )" + values},
  };
  for (const Case& c : cases) {
    for (const std::string format : {"ipc", "feather"}) {
      SCOPED_TRACE(c.container + " " + format);
      const std::string out = c.container + "." + format;
      ProgramResult r = run_qel({"arrow", c.container, out, "--format", format}, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      ProgramResult py = run_program({"/usr/bin/env", "python3", "-c", PYARROW_VALIDATE, dir.file(out), format});
      EXPECT_EQ(py.status, 0) << py.err;
      EXPECT_EQ(py.out, c.printed + "\n");
    }
  }
}

}  // namespace
}  // namespace qel
