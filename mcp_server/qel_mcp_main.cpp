// The qel_mcp program: the MCP tool server (statuses in
// qel_mcp_command_line.h). Its words are not read.
#include "mcp_server/qel_mcp_command_line.h"

#ifndef QEL_MCP_CHILD_LIMIT_SECONDS
#define QEL_MCP_CHILD_LIMIT_SECONDS 600
#endif

int main() { return qel::mcp::run_qel_mcp(QEL_MCP_CHILD_LIMIT_SECONDS); }
