// The qel_doctor program: hands its arguments to the savings scan's command
// line and exits with the status it decides.
#include "reports/doctor_command_line.h"

int main(int argc, char** argv) {
  return qel::reports::run_qel_doctor(std::vector<std::string>(argv + 1, argv + argc));
}
