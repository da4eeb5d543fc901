// The error kinds of qel, and how a library asks the program to exit.
//
// Contract:
//  - Every error qel raises derives from qel::Error and carries the whole
//    user-facing message in what(); kind() is the printable name of its kind.
//  - QELError means malformed or untrusted input. Its message is printed as it
//    stands (no prefix added by whoever raised it). It is an InvalidValue, so
//    a handler for InvalidValue also catches it. TextDecodingError is an
//    InvalidValue too.
//  - NotQueryable means "this file is not a queryable container". It derives
//    from Error directly, not from InvalidValue.
//  - ExitRequest and Interrupted are not errors and do not derive from
//    std::exception, so no catch (const std::exception&) swallows them: they
//    travel to main(), which flushes standard output and exits with the
//    requested status (130 for an interruption).
// The command line maps QELError to status 4 (compress, fetch) or 2
// (decompress, integrity); anything uncaught becomes a one-line report on
// standard error and status 1.
#pragma once

#include <stdexcept>
#include <string>

namespace qel {

// kind() is defined in errors.cpp for every class: that makes it the key
// function, so each kind's type information exists once, in libqel_common,
// and catch-by-type works across every library and loaded module.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  virtual const char* kind() const noexcept;
};

#define QEL_ERROR_KIND(Name, Base, printed)                                  \
  class Name : public Base {                                                 \
   public:                                                                   \
    explicit Name(const std::string& message) : Base(message) {}            \
    const char* kind() const noexcept override;                              \
  };

QEL_ERROR_KIND(InvalidValue, Error, "ValueError")
QEL_ERROR_KIND(WrongType, Error, "TypeError")
QEL_ERROR_KIND(MissingAttribute, Error, "AttributeError")
QEL_ERROR_KIND(KeyLookup, Error, "KeyError")
QEL_ERROR_KIND(IndexLookup, Error, "IndexError")
QEL_ERROR_KIND(TextDecodingError, InvalidValue, "UnicodeDecodeError")
QEL_ERROR_KIND(OSError, Error, "OSError")
QEL_ERROR_KIND(XZError, Error, "LZMAError")
QEL_ERROR_KIND(AssertionFailure, Error, "AssertionError")
QEL_ERROR_KIND(NotImplemented, Error, "NotImplementedError")
QEL_ERROR_KIND(ModuleLoadFailure, Error, "ImportError")
QEL_ERROR_KIND(DivisionByZero, Error, "ZeroDivisionError")
QEL_ERROR_KIND(OutOfMemory, Error, "MemoryError")
QEL_ERROR_KIND(FixedWidthError, Error, "struct.error")
QEL_ERROR_KIND(RuntimeFailure, Error, "RuntimeError")

// Malformed/untrusted QEL input -- rejected cleanly (never a raw traceback).
QEL_ERROR_KIND(QELError, InvalidValue, "QELError")

// Raised when a file is not a queryable QEL container (qcolumnar or qjson).
QEL_ERROR_KIND(NotQueryable, Error, "NotQueryable")

#undef QEL_ERROR_KIND

// OSError carrying errno's text, e.g. "[Errno 2] No such file or directory: 'x'".
OSError os_error(int errno_value, const std::string& path);

// A library's request that the program end with `status` (after clean-up).
struct ExitRequest {
  int status;
};

// SIGINT or SIGTERM arrived during work that checks for it.
struct Interrupted {
  int signal_number;
};

}  // namespace qel
