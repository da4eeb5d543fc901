// Arrow's statuses raised as qel's error kinds: the errno a status carries
// and the path its caller names are kept, so the line says what failed and
// why.
#include "readers/arrow_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace qel {
namespace {

struct Raised {
  std::string kind;
  std::string message;
  int errno_value = -1;
};

Raised raised_by(const arrow::Status& status, const std::string& path) {
  try {
    check_arrow(status, path);
  } catch (const OSError& e) {
    return {e.kind(), e.what(), e.errno_value()};
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  }
  return {"none", ""};
}

TEST(ArrowStatus, ErrnoAndPathAreKept) {
  const struct {
    arrow::Status status;
    std::string path;
    Raised expected;
  } cases[] = {
      {arrow::internal::IOErrorFromErrno(ENOSPC, "Error writing bytes to file"), "o.csv",
       {"OSError", "[Errno 28] No space left on device: 'o.csv' (Error writing bytes to file)", ENOSPC}},
      {arrow::internal::IOErrorFromErrno(EFBIG, "Error writing bytes to file"), "",
       {"OSError", "[Errno 27] File too large (Error writing bytes to file)", EFBIG}},
      {arrow::internal::IOErrorFromErrno(ENOENT, "Failed to open local file 't.parquet'"), "t.parquet",
       {"FileNotFoundError",
        "[Errno 2] No such file or directory: 't.parquet' (Failed to open local file 't.parquet')", ENOENT}},
      // An I/O failure without an errno keeps Arrow's words and the path.
      {arrow::Status::IOError("Unexpected end of stream"), "t.parquet",
       {"OSError", "Unexpected end of stream: 't.parquet'", 0}},
      {arrow::Status::IOError("Unexpected end of stream"), "", {"OSError", "Unexpected end of stream", 0}},
      {arrow::Status::Invalid("Parquet magic bytes not found"), "t.parquet",
       {"ValueError", "Parquet magic bytes not found", -1}},
      {arrow::Status::OutOfMemory("malloc of size 64 failed"), "", {"MemoryError", "malloc of size 64 failed", -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.ToString());
    const Raised r = raised_by(c.status, c.path);
    EXPECT_EQ(r.kind, c.expected.kind);
    EXPECT_EQ(r.message, c.expected.message);
    EXPECT_EQ(r.errno_value, c.expected.errno_value);
  }
  EXPECT_EQ(raised_by(arrow::Status::OK(), "x").kind, "none");
}

}  // namespace
}  // namespace qel
