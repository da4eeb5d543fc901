// The qel_doctor program: the savings scan (statuses in
// qel_doctor_command_line.h).
#include "reports/qel_doctor_command_line.h"

int main(int argc, char** argv) {
  return qel::reports::run_qel_doctor(std::vector<std::string>(argv + 1, argv + argc));
}
