// The qel program: hands its arguments to the command line and exits with
// the status the command line decides.
#include "cli/qel_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  return qel::cli::run_qel(words);
}
