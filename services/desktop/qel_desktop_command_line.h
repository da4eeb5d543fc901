// The qel_desktop program: `qel_desktop [--port P] [--key K] [--outdir D]
// [--no-browser] [--max-reply-mb N]` serves the page and its API on
// 127.0.0.1, prints the start-up line, opens the page in the browser and
// serves until killed; a query reply past N MiB (default 256) is refused.
// Exit statuses: 2 a usage error (a --port or --max-reply-mb out of range
// too; 0 for -h); 1 the port cannot be bound, a thread or a descriptor for
// a connection cannot be had (the line before the start-up line:
// http_server.h), another error before serving, or a help that standard output refuses (a start-up line it
// refuses changes nothing: the server serves on).
#pragma once

#include <string>
#include <vector>

namespace qel::desktop {

int run_qel_desktop(const std::vector<std::string>& words);

}  // namespace qel::desktop
