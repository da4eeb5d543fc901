// qel_attest as the attestation test runs it: the program's own command
// line, with the time-stamp authority named at run time by QEL_TEST_TSA_URL
// (the test's local authority, on a port the system chose for it). The
// shipped qel_attest has its authority fixed when it is built.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reports/qel_attest_command_line.h"

int main(int argc, char** argv) {
  const char* tsa = std::getenv("QEL_TEST_TSA_URL");
  if (tsa == nullptr || *tsa == '\0') {
    std::fputs("qel_attest_test_tsa: QEL_TEST_TSA_URL names no time-stamp authority\n", stderr);
    return 2;
  }
  return qel::reports::run_qel_attest(std::vector<std::string>(argv + 1, argv + argc), tsa);
}
