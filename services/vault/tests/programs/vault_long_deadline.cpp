// `qel vault` as the endpoint's tests run it where an answer must come
// through a grant check: the program's own words, with each check allowed 10
// minutes instead of GRANT_DEADLINE, far beyond what a busy machine needs.
#include <chrono>
#include <string>
#include <vector>

#include "services/vault/qel_vault_command_line.h"

int main(int argc, char** argv) {
  return qel::vault::run_qel_vault(std::vector<std::string>(argv + 1, argv + argc), std::chrono::minutes(10));
}
