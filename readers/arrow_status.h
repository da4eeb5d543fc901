// Arrow reports failures as Status values; qel code raises them as its own
// error kinds, the way Arrow's Python binding does: an I/O failure is an
// OSError, an invalid input an InvalidValue, a missing key a KeyLookup, a
// type mismatch a WrongType, anything else a RuntimeFailure. The message is
// Arrow's own, without the code's name in front.
#pragma once

#include <utility>

#include <arrow/result.h>
#include <arrow/status.h>

#include "common/errors.h"

namespace qel {

inline void check_arrow(const arrow::Status& status) {
  if (status.ok()) return;
  const std::string& message = status.message();
  switch (status.code()) {
    case arrow::StatusCode::IOError: throw OSError(message);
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
T arrow_value(arrow::Result<T> result) {
  check_arrow(result.status());
  return std::move(result).ValueUnsafe();
}

}  // namespace qel
