// Clients that hang up in the middle of a large reply, against the server
// layer in this process with SIGPIPE at its default action, as in any
// program that serves with the layer without ignoring it: each hang-up ends
// its own reply only, along every path a reply takes (from memory, from a
// file, from a temporary file once the budget for unsent replies is spent),
// the replies in flight meanwhile arrive whole, and so do later ones.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/http_server.h"
#include "server/reply_file.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::http {
namespace {

using testing_support::run_program;
using testing_support::ScratchDir;

const std::string kHangingUpClients = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/hanging_up_clients.py";

// Bytes that differ from page to page, so a piece sent twice or skipped shows.
std::string paged_bytes(std::size_t size, char fill) {
  std::string bytes(size, fill);
  for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  return bytes;
}

// SIGPIPE at its default action while the object lives.
class DefaultPipeSignal {
 public:
  DefaultPipeSignal() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, &previous_);
  }
  ~DefaultPipeSignal() { ::sigaction(SIGPIPE, &previous_, nullptr); }
  DefaultPipeSignal(const DefaultPipeSignal&) = delete;
  DefaultPipeSignal& operator=(const DefaultPipeSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

TEST(HttpServerHangUps, AClientThatHangsUpEndsOnlyItsOwnReply) {
  const DefaultPipeSignal default_pipe_signal;
  ScratchDir dir;
  // Both far beyond what the sockets' buffers take, so every reply is cut
  // off while the server still has bytes of it to send.
  const auto from_memory = std::make_shared<const std::string>(paged_bytes(8 << 20, 'm'));
  const std::string file = dir.write("file.body", paged_bytes(24 << 20, 'f'));
  dir.write("memory.body", *from_memory);
  dir.write("memory.request", "GET /memory HTTP/1.0\r\n\r\n");
  dir.write("file.request", "GET /file HTTP/1.0\r\n\r\n");
  const Handler handler = [&](HttpExchange& ex) {
    if (ex.target() == "/file") {
      const auto reply = ReplyFile::open(file);
      ex.send_head(200, {{"Content-Length", std::to_string(reply->size())}});
      return ex.send_file(reply, 0, reply->size());
    }
    ex.send_head(200, {{"Content-Length", std::to_string(from_memory->size())}});
    ex.send_body(from_memory, 0, from_memory->size());
  };
  const struct {
    const char* name;
    std::size_t max_reply_memory;
  } cases[] = {
      {"unsent bytes kept in memory", std::size_t{1} << 30},
      {"unsent bytes in temporary files", 0},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.max_reply_memory = c.max_reply_memory;
    options.header_timeout = std::chrono::minutes(2);
    options.io_timeout = std::chrono::minutes(2);
    HttpServer server(options, handler);
    server.start();
    const auto r = run_program({"/usr/bin/python3", kHangingUpClients, std::to_string(server.port()), "36",
                                dir.file("memory.request") + "=" + dir.file("memory.body"),
                                dir.file("file.request") + "=" + file});
    EXPECT_EQ(r.out, "hung up 36, steady 4 of 4 whole, later 2 of 2 whole\n") << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace qel::http
