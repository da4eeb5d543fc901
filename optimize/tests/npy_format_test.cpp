// NPY files against numpy itself (Debian's python3-numpy, installed by
// scripts/bootstrap): arrays numpy writes are read as numpy would convert
// them, and the files we write are numpy's own bytes.
#include "optimize/npy_format.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/errors.h"
#include "common/file_io.h"
#include "optimize/column_input.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::optimize {
namespace {

using testing_support::run_program;
using testing_support::ScratchDir;

// Runs a Python snippet with numpy imported as np, in `dir`.
void python(const ScratchDir& dir, const std::string& code) {
  // Prepends the numpy import so that snippets can use np. The snippet runs in the scratch
  // directory, so relative names such as 'i8.npy' land where dir.file finds them.
  auto r = run_program({"/usr/bin/python3", "-c", "import numpy as np\n" + code}, dir.path());
  // A failed snippet reports Python's stderr; the test body keeps running and fails later on the
  // missing file.
  ASSERT_EQ(r.status, 0) << r.err;
}

// The cases define the conversion rules. Unsigned 64-bit values wrap modulo 2^64, floats truncate
// toward zero (2.9 to 2, -0.5 to 0), complex values keep only their real part, booleans become 0
// and 1, and every shape is flattened in numpy's logical C order, even for Fortran-ordered data.
TEST(NpyFormat, ReadsWhatNumpyWrites) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::string make;  // a Python expression for the array
    Column expected;
  };
  const std::vector<Case> cases = {
      {"i8.npy", "np.array([1, -2, 2**62], dtype='<i8')", {1, -2, std::int64_t{1} << 62}},
      {"be_i4.npy", "np.array([1, -2, 70000], dtype='>i4')", {1, -2, 70000}},
      {"i1.npy", "np.array([-128, 127, 0], dtype='i1')", {-128, 127, 0}},
      {"be_i2.npy", "np.array([-300, 300], dtype='>i2')", {-300, 300}},
      {"u1.npy", "np.array([0, 255], dtype='u1')", {0, 255}},
      {"be_u8.npy", "np.array([2**64 - 1, 5], dtype='>u8')", {-1, 5}},  // modulo 2^64
      {"u4.npy", "np.array([4294967295], dtype='<u4')", {4294967295}},
      {"b1.npy", "np.array([True, False, True])", {1, 0, 1}},
      {"f8.npy", "np.array([2.9, -2.9, 1e18, -0.5])", {2, -2, 1'000'000'000'000'000'000, 0}},
      {"be_f4.npy", "np.array([3.75, -7.5], dtype='>f4')", {3, -7}},
      {"f2.npy", "np.array([1.5, -2.75, 65504, 0.0001], dtype='<f2')", {1, -2, 65504, 0}},
      {"c16.npy", "np.array([3.9+8j, -1.5-2j])", {3, -1}},
      {"c8.npy", "np.array([7.2+1j], dtype='>c8')", {7}},
      {"two_d.npy", "np.arange(6).reshape(2, 3)", {0, 1, 2, 3, 4, 5}},
      {"fortran.npy", "np.asfortranarray(np.arange(6).reshape(2, 3))", {0, 1, 2, 3, 4, 5}},
      {"fortran3d.npy", "np.asfortranarray(np.arange(24).reshape(2, 3, 4))", {}},
      {"scalar.npy", "np.array(42)", {42}},
      {"empty.npy", "np.zeros((0, 3), dtype='<i8')", {}},
  };
  // All arrays are saved by one script, so Python starts only once per test.
  std::string code;
  for (const auto& c : cases) code += "np.save('" + c.name + "', " + c.make + ")\n";
  // Format versions 2.0 and 3.0 are written on request.
  code += "from numpy.lib import format as f\n"
          "for v in [(2, 0), (3, 0)]:\n"
          "    with open('v%d.npy' % v[0], 'wb') as fh:\n"
          "        f.write_array(fh, np.array([9, -9], dtype='<i2'), version=v)\n";
  python(dir, code);
  for (const auto& c : cases) {
    Column expected = c.expected;
    // The 3-D Fortran case expects 0 to 23, filled here rather than listed in the table.
    if (c.name == "fortran3d.npy")
      for (int i = 0; i < 24; ++i) expected.push_back(i);
    EXPECT_EQ(_load(dir.file(c.name)), expected) << c.name;
  }
  EXPECT_EQ(_load(dir.file("v2.npy")), (Column{9, -9}));
  EXPECT_EQ(_load(dir.file("v3.npy")), (Column{9, -9}));
}

// Object, string, record, datetime and NaN arrays are rejected as invalid. Infinity and 1e19,
// which lie past the int64 range, are rejected as overflow instead.
TEST(NpyFormat, RefusesWhatIsNotANumberArray) {
  ScratchDir dir;
  python(dir,
         "np.save('obj.npy', np.array([1, 'a'], dtype=object), allow_pickle=True)\n"
         "np.save('str.npy', np.array(['ab', 'c']))\n"
         "np.save('rec.npy', np.zeros(2, dtype=[('a', '<i4'), ('b', '<f8')]))\n"
         "np.save('date.npy', np.array(['2020-01-01'], dtype='datetime64[D]'))\n"
         "np.save('nan.npy', np.array([1.0, np.nan]))\n"
         "np.save('inf.npy', np.array([np.inf]))\n"
         "np.save('big.npy', np.array([1e19]))\n");
  for (const char* name : {"obj.npy", "str.npy", "rec.npy", "date.npy", "nan.npy"})
    EXPECT_THROW(_load(dir.file(name)), InvalidValue) << name;
  EXPECT_THROW(_load(dir.file("inf.npy")), NumericOverflow);
  EXPECT_THROW(_load(dir.file("big.npy")), NumericOverflow);
  // A cut file, a wrong magic, a header running past the end.
  const std::string whole = read_file(dir.file("nan.npy"));
  // Dropping the last byte leaves the data one byte short of the header's shape.
  EXPECT_THROW(read_npy(whole.substr(0, whole.size() - 1)), InvalidValue);
  EXPECT_THROW(read_npy("\x93NUMPZ\x01\x00\x00\x00"), InvalidValue);
  // The header length field is 0x7fff, little-endian after the 1.0 version bytes, which is far
  // more than the one byte that follows.
  EXPECT_THROW(read_npy(std::string("\x93NUMPY\x01\x00\xff\x7f{", 11)), InvalidValue);
}

// Each column is written by npy_int64_file, loaded by numpy and checked as little-endian int64 and
// 1-D, then saved back by numpy. Both files must match byte for byte, including the empty column,
// a long column and the int64 extremes.
TEST(NpyFormat, WritesNumpysOwnBytes) {
  ScratchDir dir;
  std::string code = "import sys\n";
  const std::vector<Column> columns = {{}, {1, -2, 3}, Column(123456, 7),
                                       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    write_file_atomic(dir.file("ours" + std::to_string(i) + ".npy"), npy_int64_file(columns[i]));
    code += "a = np.load('ours" + std::to_string(i) + ".npy')\n"
            "assert a.dtype == np.dtype('<i8') and a.ndim == 1, (a.dtype, a.shape)\n"
            "np.save('theirs" + std::to_string(i) + ".npy', a)\n";
  }
  python(dir, code);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string ours = read_file(dir.file("ours" + std::to_string(i) + ".npy"));
    EXPECT_EQ(ours, read_file(dir.file("theirs" + std::to_string(i) + ".npy"))) << i;
    EXPECT_EQ(read_npy(ours), columns[i]);
  }
}

}  // namespace
}  // namespace qel::optimize
