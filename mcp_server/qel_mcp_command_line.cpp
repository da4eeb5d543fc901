#include "mcp_server/qel_mcp_command_line.h"

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "common/checked_standard_output.h"
#include "common/program_top_level.h"
#include "common/server_process.h"
#include "mcp_server/mcp_session.h"

namespace qel::mcp {

int run_qel_mcp(int child_limit_seconds) {
  return run_top_level([&] {
    // A client that goes away while a reply is written ends the session,
    // never the server by a signal; the qel children get the signals and
    // limits the program started with.
    prepare_server_process();
    namespace fs = std::filesystem;
    // The installation root is the folder above the one holding this program.
    const fs::path here = fs::canonical("/proc/self/exe").parent_path();
    ToolSetting setting;
    setting.root = here.parent_path().string();
    setting.qel = (here.parent_path() / "qel").string();
    setting.limit_seconds = child_limit_seconds;
    std::cerr << "qel_mcp: serving on standard input/output; qel is " << setting.qel << "\n";
    // Replies go out on std::cout, which run_top_level checks: the session
    // stops at the first reply that cannot be written.
    serve(std::cin, std::cout, setting);
    std::cout.flush();
    const int failure = standard_output_failure();
    if (failure == EPIPE || failure == ECONNRESET) {
      // The client has gone: the session is over, and that is no failure.
      take_standard_output_failure();
      std::cerr << "qel_mcp: the client closed its end of standard output; ending" << std::endl;
    }
    // Any other failure (a full disk) is reported by run_top_level, status 1.
    return 0;
  });
}

}  // namespace qel::mcp
