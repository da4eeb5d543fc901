// Error kinds of the optimizer's own back-ends: each decoding library reports
// its failures under its own name, as the stored formats' users know them.
#pragma once

#include <string>

#include "common/errors.h"

namespace qel::optimize {

// A payload that a back-end library cannot decode. kind() names the library's
// error ("zlib.error", "ZstdError", "brotli.error").
class BackendDecodeError : public Error {
 public:
  BackendDecodeError(const char* kind, const std::string& message) : Error(message), kind_(kind) {}
  const char* kind() const noexcept override { return kind_; }

 private:
  const char* kind_;
};

}  // namespace qel::optimize
