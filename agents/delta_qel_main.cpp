// The delta_qel program: Delta Lake data-file tiering, rehydration and
// listing. Exit status: 0 the command ran to its end (also with files that
// failed verification or were missing); 1 an error (message on standard
// error), e.g. a folder that is no Delta table; 2 a usage error, or a
// conversion refused by the verification gate.
#include "agents/delta_qel.h"
#include "common/program_top_level.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  return qel::run_top_level([&] { return qel::delta::delta_qel_main(words); });
}
