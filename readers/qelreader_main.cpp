// The qelreader program: `qelreader FILE` prints the container's schema on
// one line. Any failure ends it with "Kind: message" on standard error and
// status 1.
#include <iostream>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/program_top_level.h"
#include "readers/qel_reader.h"

int main(int argc, char** argv) {
  qel::TopLevelReporting reporting;
  reporting.error_prefix = "";
  return qel::run_top_level(
      [&] {
        if (argc < 2) throw qel::WrongType("missing argument: the container path");
        qel::QELReader reader(argv[1]);
        std::cout << "schema: " << qel::repr_value(reader.schema()) << std::endl;
        return 0;
      },
      reporting);
}
