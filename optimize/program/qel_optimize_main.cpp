// The qel_optimize program: the optimizer's command line with the process's
// words. Exit statuses: 0 success (or help without words), 1 help after an
// unknown subcommand or any failure ("error: Kind: message" on standard
// error).
#include <iostream>
#include <string>
#include <vector>

#include "common/program_top_level.h"
#include "optimize/optimizer_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  return qel::run_top_level([&] { return qel::optimize::optimizer_main(words, std::cout); });
}
