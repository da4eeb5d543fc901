// qel_mcp: the MCP tool server. Speaks the protocol on standard input and
// output until the client closes its end; exit status 0 then, 1 when the
// server cannot locate itself.
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "common/program_top_level.h"
#include "mcp_server/mcp_session.h"

#ifndef QEL_MCP_CHILD_LIMIT_SECONDS
#define QEL_MCP_CHILD_LIMIT_SECONDS 600
#endif

int main() {
  return qel::run_top_level([] {
    namespace fs = std::filesystem;
    // The installation root is the folder above the one holding this program.
    const fs::path here = fs::canonical("/proc/self/exe").parent_path();
    qel::mcp::ToolSetting setting;
    setting.root = here.parent_path().string();
    setting.qel = (here.parent_path() / "qel").string();
    setting.limit_seconds = QEL_MCP_CHILD_LIMIT_SECONDS;
    std::ios::sync_with_stdio(false);
    std::cerr << "qel_mcp: serving on standard input/output; qel is " << setting.qel << "\n";
    qel::mcp::serve(std::cin, std::cout, setting);
    return 0;
  });
}
