// The qel_tier program: the S3 cold-tiering agent (statuses in
// qel_tier_command_line.h).
#include "agents/qel_tier_command_line.h"

int main(int argc, char** argv) {
  return qel::tier::run_qel_tier(std::vector<std::string>(argv, argv + argc),
                                 [&] { qel::tier::wipe_secret_key(argc, argv); });
}
