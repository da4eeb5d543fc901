// The qel_bundle program: create, list, extract and verify bundles
// (statuses in qel_bundle_command_line.h).
#include "bundle/qel_bundle_command_line.h"

int main(int argc, char** argv) {
  return qel::bundle::run_qel_bundle(std::vector<std::string>(argv + 1, argv + argc));
}
