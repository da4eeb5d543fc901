// qel_mcp: the MCP tool server. Speaks the protocol on standard input and
// output until the client closes either: exit status 0 when standard input
// ends or a reply finds the client gone (its end of standard output closed
// or reset); 1 when the server cannot locate itself or a reply cannot be
// written for another reason (a full disk), with the error on standard
// error.
#pragma once

namespace qel::mcp {

// Serves with the qel program of the installation this program lies in; each
// tool's child run may last `child_limit_seconds`.
int run_qel_mcp(int child_limit_seconds);

}  // namespace qel::mcp
