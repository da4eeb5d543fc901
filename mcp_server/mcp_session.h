// A small Model Context Protocol server: newline-delimited JSON-RPC 2.0 on a
// pair of streams. It answers initialize, ping, tools/list and tools/call,
// ignores notifications, and reports unknown methods (-32601), bad
// parameters (-32602), unreadable lines (-32700) and malformed requests
// (-32600). Every reply is one line of ASCII JSON; logs go to standard error.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "mcp_server/qel_tools.h"

namespace qel::mcp {

// The protocol versions this server speaks, newest first.
extern const char* const PROTOCOL_VERSIONS[];

// The most one received line (one message) may hold. A longer line is read
// to its end without being kept and answered as an invalid request, so no
// client makes the server hold more than this of what it sends.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{16} << 20;

// Serves requests read from `in` until it ends, or until a reply cannot be
// written to `out` (the stream has gone bad): no later request is read, so
// no tool runs for a client that takes no reply. A line longer than
// `max_message_bytes` is answered -32600 "Invalid Request: the message
// passes N bytes" with a null id.
void serve(std::istream& in, std::ostream& out, const ToolSetting& setting,
           std::size_t max_message_bytes = MAX_MESSAGE_BYTES);

// The reply line (without its line feed) to one received line; empty when
// nothing is to be sent (a notification, or a reply from the client).
std::string reply_to_line(const std::string& line, const ToolSetting& setting);

}  // namespace qel::mcp
