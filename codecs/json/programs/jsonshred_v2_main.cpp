// The jsonshred_v2 program: the size report (statuses in
// jsonshred_v2_command_line.h).
#include "codecs/json/jsonshred_v2_command_line.h"

int main(int argc, char** argv) {
  return qel::ndjson::run_jsonshred_v2(std::vector<std::string>(argv + 1, argv + argc));
}
