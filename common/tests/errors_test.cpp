/*
 * Checks the error kinds in common/errors.h. Each error reports its printed name through kind().
 * raise_os_error picks an OSError subclass from errno and builds the message "[Errno N] text:
 * 'path'". kind_name maps any exception, standard library ones included, to a name. os_error
 * builds a plain OSError that keeps errno but always reports the kind "OSError".
 */
#include "common/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

namespace qel {
namespace {

TEST(ErrorKinds, NewKindsPrintTheirNames) {
  EXPECT_STREQ(NumericOverflow("x").kind(), "OverflowError");
  EXPECT_STREQ(EndOfData("x").kind(), "EOFError");
  EXPECT_STREQ(OSError("x").kind(), "OSError");
  // An OSError built without an errno reports 0.
  EXPECT_EQ(OSError("x").errno_value(), 0);
}

// raise_os_error throws the subclass named after errno; every one is an
// OSError carrying errno and the usual "[Errno N] text: 'path'" message.
TEST(ErrorKinds, RaisedOSErrorIsNamedAfterErrno) {
  struct Case {
    int err;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {ENOENT, "FileNotFoundError", "[Errno 2] No such file or directory: 'a b'"},
      {EACCES, "PermissionError", "[Errno 13] Permission denied: 'a b'"},
      {EPERM, "PermissionError", "[Errno 1] Operation not permitted: 'a b'"},
      {EEXIST, "FileExistsError", "[Errno 17] File exists: 'a b'"},
      {EISDIR, "IsADirectoryError", "[Errno 21] Is a directory: 'a b'"},
      {ENOTDIR, "NotADirectoryError", "[Errno 20] Not a directory: 'a b'"},
      {ENOSPC, "OSError", "[Errno 28] No space left on device: 'a b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    try {
      raise_os_error(c.err, "a b");
      // Reached only if raise_os_error returns. Catching by the base OSError means a wrong
      // subclass still lands in the handler, where kind() tells it apart.
      ADD_FAILURE() << "nothing thrown";
    } catch (const OSError& e) {
      EXPECT_STREQ(e.kind(), c.kind);
      EXPECT_EQ(e.errno_value(), c.err);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ErrorKinds, KindNameOfAnyException) {
  EXPECT_STREQ(kind_name(QELError("x")), "QELError");
  EXPECT_STREQ(kind_name(FileNotFound("x", 2)), "FileNotFoundError");
  // std::bad_alloc reports MemoryError, while another standard exception such as out_of_range
  // falls under RuntimeError.
  EXPECT_STREQ(kind_name(std::bad_alloc()), "MemoryError");
  EXPECT_STREQ(kind_name(std::out_of_range("x")), "RuntimeError");
}

TEST(ErrorKinds, SubclassesAreCaughtByTheirOwnType) {
  // EXPECT_THROW with the subclass proves the C++ type itself, not just the kind string.
  EXPECT_THROW(raise_os_error(ENOENT, "x"), FileNotFound);
  EXPECT_THROW(raise_os_error(EACCES, "x"), PermissionDenied);
  EXPECT_THROW(raise_os_error(EEXIST, "x"), FileExists);
  EXPECT_THROW(raise_os_error(EISDIR, "x"), IsADirectory);
  EXPECT_THROW(raise_os_error(ENOTDIR, "x"), NotADirectory);
}

// os_error keeps the kind the qel program has always printed, whatever errno.
TEST(ErrorKinds, OsErrorKeepsItsKindAndCarriesErrno) {
  // With an empty path the message ends after the errno text, with no ": ''" suffix.
  OSError e = os_error(ENOENT, "");
  EXPECT_STREQ(e.kind(), "OSError");
  EXPECT_EQ(e.errno_value(), ENOENT);
  EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory");
}

}  // namespace
}  // namespace qel
