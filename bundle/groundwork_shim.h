// TEMPORARY: stands in for the shared program top level and errno error kinds
// until they land on main; removed then.
#pragma once
#include <cerrno>
#include <functional>
#include <iostream>
#include "common/errors.h"
namespace qel {
class FileNotFound : public OSError {
 public:
  FileNotFound(const std::string& m, int) : OSError(m) {}
  const char* kind() const noexcept override { return "FileNotFoundError"; }
};
[[noreturn]] inline void raise_os_error(int e, const std::string& p) { throw os_error(e, p); }
inline int run_top_level(const std::function<int()>& body) {
  int status = 0;
  try {
    status = body();
  } catch (const ExitRequest& e) {
    status = e.status;
  } catch (const Error& e) {
    std::cout.flush();
    std::cerr << "error: " << e.kind() << ": " << e.what() << std::endl;
    status = 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
    status = 1;
  }
  std::cout.flush();
  return status;
}
}  // namespace qel
