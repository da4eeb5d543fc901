// A server on the layer run as the server programs run theirs (the shared
// top level, graceful interrupts), for what only a whole program shows: a
// stop that leaves a handler which never returns, and report lines written
// by many request threads at once. Prints its port, then serves until
// SIGINT or SIGTERM and returns 0.
//
//   /never      prints "entered" on standard output, then never returns
//   /temporary  makes a temporary file in $TMPDIR (a TempFile, removed by
//               every ending), prints "entered", then never returns
//   /report?N   one line on standard error, written in many pieces:
//               "server_probe: report N:" then " N.0" ... " N.39"
//   /fail...    fails with InvalidValue naming the whole target
//   otherwise   200 "ok"
//
// Usage: server_probe [STOP_GRACE_MS]
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/interrupts.h"
#include "common/program_top_level.h"
#include "server/http_server.h"

int main(int argc, char** argv) {
  return qel::run_top_level([&] {
    qel::enable_graceful_interrupts();
    qel::http::ServerOptions options;
    if (argc > 1) options.stop_grace = std::chrono::milliseconds(std::stoll(argv[1]));
    qel::http::HttpServer server(options, [](qel::http::HttpExchange& ex) {
      if (ex.target() == "/never" || ex.target() == "/temporary") {
        std::optional<qel::TempFile> held;
        if (ex.target() == "/temporary") held.emplace(".tmp");
        std::cout << "entered" << std::endl;
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      if (ex.target().rfind("/fail", 0) == 0) throw qel::InvalidValue("cannot serve " + ex.target());
      if (ex.target().rfind("/report?", 0) == 0) {
        const std::string n = ex.target().substr(8);
        std::cerr << "server_probe: report " << n << ":";
        for (int piece = 0; piece < 40; ++piece) std::cerr << " " << n << "." << piece;
        std::cerr << std::endl;
      }
      ex.reply(200, {{"Content-Type", "text/plain"}}, "ok");
    });
    std::cout << server.port() << std::endl;
    server.run();
    std::cout << "stopped" << std::endl;
    return 0;
  });
}
