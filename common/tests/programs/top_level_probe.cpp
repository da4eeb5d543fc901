// A program on the shared top level that ends the way its one argument says,
// after printing "working" on standard output.
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/program_top_level.h"

int main(int argc, char** argv) {
  const std::string how = argc > 1 ? argv[1] : "";
  qel::TopLevelReporting reporting;
  if (argc > 2) reporting.error_prefix = argv[2];
  return qel::run_top_level(
      [&]() -> int {
        std::cout << "working\n";
        if (how == "return") return 3;
        if (how == "exit") throw qel::ExitRequest{5};
        if (how == "interrupt") throw qel::Interrupted{2};
        if (how == "qel-error") throw qel::QELError("bad input");
        if (how == "file-error") qel::raise_os_error(ENOENT, "gone.txt");
        if (how == "no-memory") throw std::bad_alloc();
        if (how == "std-error") throw std::runtime_error("plain failure");
        if (how == "other") throw 42;
        return 0;
      },
      reporting);
}
