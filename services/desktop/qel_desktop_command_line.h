// The qel_desktop program: `qel_desktop [--port P] [--key K] [--outdir D]
// [--no-browser]` serves the page and its API on 127.0.0.1, prints the
// start-up line, opens the page in the browser and serves until killed.
// Exit statuses: 2 a usage error (0 for -h); 1 the port cannot be bound or
// another error before serving.
#pragma once

#include <string>
#include <vector>

namespace qel::desktop {

int run_qel_desktop(const std::vector<std::string>& words);

}  // namespace qel::desktop
