// The qel_attest program: the attestation of a table, with the time-stamp
// authority's URL fixed when it was built (statuses in
// qel_attest_command_line.h).
#include "reports/qel_attest_command_line.h"

#ifndef QEL_DEFAULT_TSA_URL
#error "QEL_DEFAULT_TSA_URL (the time-stamp authority) is a build setting"
#endif

int main(int argc, char** argv) {
  return qel::reports::run_qel_attest(std::vector<std::string>(argv + 1, argv + argc), QEL_DEFAULT_TSA_URL);
}
