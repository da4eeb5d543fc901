// Opens a URL in the user's default web browser (xdg-open, as found in PATH)
// once, after a short delay, on a thread of its own; the outcome is not
// looked at (a thread the system refuses opens nothing). The opener's output goes to /dev/null, and it runs with the
// signals and limits the program started with and none of its sockets
// (common/server_process.h).
#pragma once

#include <chrono>
#include <string>

namespace qel::desktop {

void open_browser_later(const std::string& url, std::chrono::milliseconds delay);

}  // namespace qel::desktop
