/*
 * Sorts an exception into the server's fault or the client's by its dynamic type and, for OS and
 * system errors, by its errno. failure_errno finds that errno, also in a cause rethrown with
 * std::throw_with_nested; the two judges test types in a fixed order, then fall back on that
 * cause. throw_as_own_files_failure rethrows a file failure as an OwnFilesFailure, keeping the
 * cause's message, errno and kind.
 */
#include "server/server_failure.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "common/http_client.h"

namespace qel::http {

namespace {

// These errnos mean the process ran out of memory, descriptors, buffers or threads; any other
// errno, 0 included, is no shortage.
bool shortage_errno(int e) {
  switch (e) {
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case EAGAIN: return true;
    default: return false;
  }
}

// The error `e` was raised from with std::throw_with_nested, judged by
// `judge`; false when there is none.
template <class Judge>
bool nested_cause(const std::exception& e, Judge judge) noexcept {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  // An error with no nested_exception base, or one made when no exception was being handled, has
  // no cause.
  if (!nested || !nested->nested_ptr()) return false;
  try {
    nested->rethrow_nested();
  } catch (const std::exception& cause) {
    return judge(cause);
  } catch (...) {
  }
  return false;
}

}  // namespace

int failure_errno(const std::exception& e) noexcept {
  if (const auto* os = dynamic_cast<const OSError*>(&e)) return os->errno_value();
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_category& category = system->code().category();
    // Values of other categories are not errnos, so they give 0.
    if (category == std::generic_category() || category == std::system_category()) return system->code().value();
    return 0;
  }
  int found = 0;
  // The lambda returns true only to end the search; the answer travels in `found` and stays 0 when
  // there is no cause.
  nested_cause(e, [&](const std::exception& cause) {
    found = failure_errno(cause);
    return true;
  });
  return found;
}

bool is_resource_shortage(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const OutOfMemory*>(&e)) return true;
  if (dynamic_cast<const OSError*>(&e) || dynamic_cast<const std::system_error*>(&e))
    return shortage_errno(failure_errno(e));
  return nested_cause(e, [](const std::exception& cause) { return is_resource_shortage(cause); });
}

bool is_server_failure(const std::exception& e) noexcept {
  // The wrappers come first: both are OSErrors, so by errno alone the checks below would judge
  // them, and their type must win.
  if (dynamic_cast<const OwnFilesFailure*>(&e)) return true;
  if (dynamic_cast<const ClientPathFailure*>(&e)) return false;
  if (dynamic_cast<const HttpFailure*>(&e)) return is_resource_shortage(e);
  if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const OutOfMemory*>(&e)) return true;
  if (dynamic_cast<const OSError*>(&e) || dynamic_cast<const std::system_error*>(&e))
    return is_machine_failure_errno(failure_errno(e));
  return nested_cause(e, [](const std::exception& cause) { return is_server_failure(cause); });
}

OwnFilesFailure::OwnFilesFailure(const std::exception& cause)
    : OSError(cause.what(), failure_errno(cause)), kind_(kind_name(cause)) {}

const char* OwnFilesFailure::kind() const noexcept { return kind_.c_str(); }

ClientPathFailure::ClientPathFailure(const std::exception& cause)
    : OSError(cause.what(), failure_errno(cause)), kind_(kind_name(cause)) {}

const char* ClientPathFailure::kind() const noexcept { return kind_.c_str(); }

void throw_as_own_files_failure(const std::exception& e) {
  const int error = failure_errno(e);
  // The client's name of an output: one too long for the system, or one a
  // folder holds already.
  if (error == 0 || error == ENAMETOOLONG || error == EISDIR || is_server_failure(e)) return;
  throw OwnFilesFailure(e);
}

}  // namespace qel::http
