#include "server/server_failure.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "common/errors.h"

namespace qel::http {

namespace {

bool server_errno(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case EIO:
    case EROFS:
    case EAGAIN: return true;
    default: return false;
  }
}

}  // namespace

bool is_server_failure(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const OutOfMemory*>(&e)) return true;
  if (const auto* os = dynamic_cast<const OSError*>(&e)) return server_errno(os->errno_value());
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_category& category = system->code().category();
    return (category == std::generic_category() || category == std::system_category()) &&
           server_errno(system->code().value());
  }
  return false;
}

}  // namespace qel::http
