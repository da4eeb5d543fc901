// The qel_bundle program: create, list, extract and verify bundles. Status 0
// on success, 1 with "error: Kind: message" on standard error for any
// failure, 2 for a usage error or an input refused by the verification gate.
#include "bundle/bundle_command_line.h"
#include "common/program_top_level.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  return qel::run_top_level([&] { return qel::bundle::run_bundle_command_line(words); });
}
