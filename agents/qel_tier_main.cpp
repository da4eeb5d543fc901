// The qel_tier program: the S3 cold-tiering agent. Exit status: 0 after a
// single scan (--once) or help; 1 when a scan in single-scan mode, the
// client or a negative --interval fails (message on standard error); 2 for
// a usage error or an encoding refused by the verification gate; in loop
// mode it runs until stopped.
#include <cstring>

#include "agents/qel_tier.h"
#include "common/program_top_level.h"

namespace {

// The secret key given on the command line leaves the process's arguments
// (as shown by ps) once it has been read.
void wipe_secret(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const std::size_t eq = word.find('=');
    const std::string name = word.substr(0, eq);
    if (name.size() < 4 || std::string("--secret-key").rfind(name, 0) != 0) continue;
    if (eq != std::string::npos) {
      std::memset(argv[i] + eq + 1, 'x', word.size() - eq - 1);
    } else if (i + 1 < argc) {
      std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
      ++i;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  return qel::run_top_level([&] { return qel::tier::qel_tier_main(words, [&] { wipe_secret(argc, argv); }); });
}
