// The qelreader program: `qelreader FILE` prints the container's schema on
// one line. Any failure ends it with the error on standard error, status 1.
#include <iostream>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "readers/qel_reader.h"

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw qel::WrongType("missing argument: the container path");
    qel::QELReader reader(argv[1]);
    std::cout << "schema: " << qel::repr_value(reader.schema()) << std::endl;
    return 0;
  } catch (const qel::Error& e) {
    std::cout.flush();
    std::cerr << e.kind() << ": " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
  }
  return 1;
}
