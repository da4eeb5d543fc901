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

// Reads FILE with pyarrow (IPC file or Feather) and writes the table back
// with pyarrow's own IPC writer to OUT.
const char* PYARROW_COPY = R"(
import sys, pyarrow as pa, pyarrow.feather as feather, pyarrow.ipc as ipc
src, fmt, out = sys.argv[1:]
table = ipc.open_file(src).read_all() if fmt == "ipc" else feather.read_table(src)
with ipc.new_file(out, table.schema) as w:
    w.write_table(table)
)";

std::shared_ptr<arrow::Table> read_ipc(const std::string& path) {
  auto file = arrow::io::ReadableFile::Open(path).ValueOrDie();
  auto reader = arrow::ipc::RecordBatchFileReader::Open(file).ValueOrDie();
  return reader->ToTable().ValueOrDie();
}

class QelArrow : public ::testing::Test {
 protected:
  ScratchDir dir;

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

}  // namespace
}  // namespace qel
