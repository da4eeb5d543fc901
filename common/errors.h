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
//  - OSError is a failure reported by the operating system and carries its
//    errno (0 when there is none). os_error() keeps the kind "OSError" for
//    every errno (what the qel program prints); raise_os_error() throws the
//    subclass named as Python names the exception for that errno
//    (FileNotFound "FileNotFoundError", PermissionDenied "PermissionError",
//    FileExists "FileExistsError", IsADirectory "IsADirectoryError",
//    NotADirectory "NotADirectoryError"; any other errno stays "OSError").
//    A handler for OSError catches every one of them.
//  - NumericOverflow ("OverflowError") is a number too large for its target;
//    EndOfData ("EOFError") is input that ended where more was required;
//    TimedOut ("TimeoutError") is work stopped because its deadline passed.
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

// A failure reported by the operating system, with its errno.
class OSError : public Error {
 public:
  explicit OSError(const std::string& message, int errno_value = 0) : Error(message), errno_(errno_value) {}
  const char* kind() const noexcept override;
  int errno_value() const noexcept { return errno_; }

 private:
  int errno_;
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
QEL_ERROR_KIND(XZError, Error, "LZMAError")
QEL_ERROR_KIND(AssertionFailure, Error, "AssertionError")
QEL_ERROR_KIND(NotImplemented, Error, "NotImplementedError")
QEL_ERROR_KIND(ModuleLoadFailure, Error, "ImportError")
QEL_ERROR_KIND(DivisionByZero, Error, "ZeroDivisionError")
QEL_ERROR_KIND(OutOfMemory, Error, "MemoryError")
QEL_ERROR_KIND(FixedWidthError, Error, "struct.error")
QEL_ERROR_KIND(RuntimeFailure, Error, "RuntimeError")
QEL_ERROR_KIND(NumericOverflow, Error, "OverflowError")
QEL_ERROR_KIND(EndOfData, Error, "EOFError")
QEL_ERROR_KIND(TimedOut, Error, "TimeoutError")

// Malformed/untrusted QEL input -- rejected cleanly (never a raw traceback).
QEL_ERROR_KIND(QELError, InvalidValue, "QELError")

// Raised when a file is not a queryable QEL container (qcolumnar or qjson).
QEL_ERROR_KIND(NotQueryable, Error, "NotQueryable")

// The OSError subclasses named after their errno.
#define QEL_OS_ERROR_KIND(Name, printed)                                                    \
  class Name : public OSError {                                                             \
   public:                                                                                  \
    Name(const std::string& message, int errno_value) : OSError(message, errno_value) {}    \
    const char* kind() const noexcept override;                                             \
  };

QEL_OS_ERROR_KIND(FileNotFound, "FileNotFoundError")        // ENOENT
QEL_OS_ERROR_KIND(PermissionDenied, "PermissionError")      // EACCES, EPERM
QEL_OS_ERROR_KIND(FileExists, "FileExistsError")            // EEXIST
QEL_OS_ERROR_KIND(IsADirectory, "IsADirectoryError")        // EISDIR
QEL_OS_ERROR_KIND(NotADirectory, "NotADirectoryError")      // ENOTDIR

#undef QEL_OS_ERROR_KIND
#undef QEL_ERROR_KIND

// The kinds that damaged or hostile container bytes may raise: a malformed
// value (InvalidValue, with QELError and TextDecodingError), bad xz data, and
// a lookup (IndexLookup, KeyLookup) of something the bytes announce but do not
// hold. `qel decompress` reports exactly these as an invalid container; any
// other kind from a decoder is a fault of the program.
bool is_invalid_container_error(const Error& e);

// A failure of the machine rather than of what is being read: an OSError of
// any kind, OutOfMemory, std::bad_alloc. A run that reports on many items
// and goes on past an item's failure passes these on, with their reason:
// they say nothing of the item.
bool is_system_failure(const std::exception& e);

// Whether an errno says the machine ran out of something or failed
// underneath, whatever file or work it was met on: no memory, no room or
// quota on the disk, a file-size limit, no descriptors (of the process or of
// the system) or buffers, a resource temporarily unavailable (no thread), an
// I/O error, a read-only file system.
bool is_machine_failure_errno(int errno_value) noexcept;

// A failure of the machine, precisely: memory that could not be had
// (OutOfMemory, std::bad_alloc), or an OSError or std::system_error (of the
// system's codes) whose errno is_machine_failure_errno; an error raised from
// another with std::throw_with_nested is judged by that one. Narrower than
// is_system_failure: a file that is not there (removed meanwhile) or may not
// be read is an OSError of that file, not of the machine. A check that meets
// one has found nothing about what it checks, and may not say it did.
bool is_machine_failure(const std::exception& e) noexcept;

// The text of an operating-system failure: "[Errno 2] No such file or
// directory" followed by ": 'path'" when a path is given.
std::string os_error_text(int errno_value, const std::string& path);

// OSError (kind "OSError") carrying errno and its text, e.g.
// "[Errno 2] No such file or directory: 'x'".
OSError os_error(int errno_value, const std::string& path);

// Throws os_error(errno_value, path). Call it as `throw_os_error(errno, …)`,
// never `throw os_error(errno, …)`: a throw expression allocates its
// exception before it reads errno, and under a memory limit that allocation
// leaves ENOMEM in errno in place of the failure being reported. A call reads
// its arguments first.
[[noreturn]] void throw_os_error(int errno_value, const std::string& path);

// Throws the OSError subclass that names errno_value (see the contract above),
// with the same text as os_error().
[[noreturn]] void raise_os_error(int errno_value, const std::string& path);

// The same, the text followed by what failed in the words of the library
// that reported it: "[Errno 28] No space left on device: 'o.csv' (Error
// writing bytes to file)".
[[noreturn]] void raise_os_error(int errno_value, const std::string& path, const std::string& what_failed);

// The printed kind of any exception, for messages that name a failure by its
// kind: kind() of qel's own errors, "MemoryError" for an allocation failure,
// "RuntimeError" for anything else of the standard library.
const char* kind_name(const std::exception& e) noexcept;

// A library's request that the program end with `status` (after clean-up).
struct ExitRequest {
  int status;
};

// SIGINT or SIGTERM arrived during work that checks for it.
struct Interrupted {
  int signal_number;
};

}  // namespace qel
