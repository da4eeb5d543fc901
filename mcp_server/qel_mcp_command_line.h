// qel_mcp: the MCP tool server. Speaks the protocol on standard input and
// output until the client closes its end; exit status 0 then, 1 when the
// server cannot locate itself.
#pragma once

namespace qel::mcp {

// Serves with the qel program of the installation this program lies in; each
// tool's child run may last `child_limit_seconds`.
int run_qel_mcp(int child_limit_seconds);

}  // namespace qel::mcp
