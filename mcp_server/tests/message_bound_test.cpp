// What one message may make the server hold: a line past the bound is read
// to its end, dropped and answered as an invalid request, and the session
// goes on with the next line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "mcp_server/mcp_session.h"

namespace qel::mcp {
namespace {

constexpr std::size_t kBound = 64;

std::string served(const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  serve(in, out, ToolSetting{}, kBound);
  return out.str();
}

TEST(MessageBound, ALineOverTheBoundIsRefusedAndTheSessionGoesOn) {
  const std::string ping = R"({"jsonrpc": "2.0", "id": 7, "method": "ping"})";
  const std::string pong = R"({"jsonrpc":"2.0","id":7,"result":{}})";
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the message passes 64 bytes"}})";
  const std::string over(kBound + 1, 'x');
  const struct {
    std::string input;
    std::string replies;
  } cases[] = {
      {ping + "\n", pong + "\n"},
      {std::string(1 << 20, ' ') + "\n" + ping + "\n", refused + "\n" + pong + "\n"},
      {over + "\n" + ping + "\n", refused + "\n" + pong + "\n"},
      {over + "\n" + over, refused + "\n" + refused + "\n"},                // the last line has no line feed
      {ping + std::string(kBound - ping.size(), ' ') + "\n", pong + "\n"},  // exactly the bound
  };
  for (const auto& c : cases) EXPECT_EQ(served(c.input), c.replies) << c.input.substr(0, 80);
}

}  // namespace
}  // namespace qel::mcp
