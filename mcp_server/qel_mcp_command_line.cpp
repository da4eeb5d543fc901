#include "mcp_server/qel_mcp_command_line.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "common/errors.h"
#include "common/program_top_level.h"
#include "common/server_process.h"
#include "mcp_server/mcp_session.h"
#include "mcp_server/reply_output.h"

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
    std::ios::sync_with_stdio(false);
    std::cerr << "qel_mcp: serving on standard input/output; qel is " << setting.qel << "\n";
    ReplyOutput replies(STDOUT_FILENO);
    std::ostream out(&replies);
    serve(std::cin, out, setting);
    if (replies.reader_gone()) {
      std::cerr << "qel_mcp: the client closed its end of standard output; ending" << std::endl;
      return 0;
    }
    if (replies.failure() != 0) raise_os_error(replies.failure(), "standard output");
    return 0;
  });
}

}  // namespace qel::mcp
