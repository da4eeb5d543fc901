#include "mcp_server/qel_mcp_command_line.h"

#include <filesystem>
#include <iostream>

#include "common/program_top_level.h"
#include "mcp_server/mcp_session.h"

namespace qel::mcp {

int run_qel_mcp(int child_limit_seconds) {
  return run_top_level([&] {
    namespace fs = std::filesystem;
    // The installation root is the folder above the one holding this program.
    const fs::path here = fs::canonical("/proc/self/exe").parent_path();
    ToolSetting setting;
    setting.root = here.parent_path().string();
    setting.qel = (here.parent_path() / "qel").string();
    setting.limit_seconds = child_limit_seconds;
    std::ios::sync_with_stdio(false);
    std::cerr << "qel_mcp: serving on standard input/output; qel is " << setting.qel << "\n";
    serve(std::cin, std::cout, setting);
    return 0;
  });
}

}  // namespace qel::mcp
