// Arrow reports failures as Status values; qel code raises them as its own
// error kinds, the way Arrow's Python binding does: an I/O failure is an
// OSError, an invalid input an InvalidValue, a missing key a KeyLookup, a
// type mismatch a WrongType, anything else a RuntimeFailure. The message is
// Arrow's own, without the code's name in front. A status that carries the
// operating system's errno (a full disk under a write) keeps it: the error is
// the OSError subclass of that errno, its line saying why as any other does,
// with the path when the caller names the file the call was about:
//   [Errno 28] No space left on device: 'o.csv' (Error writing bytes to file)
#pragma once

#include <string>
#include <utility>

#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/util/io_util.h>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/scratch_files.h"

namespace qel {

// `path`: the file the failed call was about, when the caller knows it.
// A working file of the run is named for the folder it takes room in
// (scratch_files.h), never by the descriptor's link that reaches it.
inline void check_arrow(const arrow::Status& status, const std::string& about = "") {
  if (status.ok()) return;
  const std::string path = about.empty() ? about : scratch_file_shown_as(about);
  const std::string& message = status.message();
  if (const int errno_value = arrow::internal::ErrnoFromStatus(status); errno_value != 0)
    raise_os_error(errno_value, path, message);
  switch (status.code()) {
    case arrow::StatusCode::IOError: throw OSError(path.empty() ? message : message + ": " + repr_text(path));
    case arrow::StatusCode::Invalid:
    case arrow::StatusCode::SerializationError: throw InvalidValue(message);
    case arrow::StatusCode::KeyError: throw KeyLookup(message);
    case arrow::StatusCode::TypeError: throw WrongType(message);
    case arrow::StatusCode::IndexError: throw IndexLookup(message);
    case arrow::StatusCode::NotImplemented: throw NotImplemented(message);
    case arrow::StatusCode::OutOfMemory: throw OutOfMemory(message);
    default: throw RuntimeFailure(message);
  }
}

template <class T>
T arrow_value(arrow::Result<T> result, const std::string& path = "") {
  check_arrow(result.status(), path);
  return std::move(result).ValueUnsafe();
}

}  // namespace qel
