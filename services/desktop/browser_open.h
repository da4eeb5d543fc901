// Opens a URL in the user's default web browser (xdg-open) once, after a
// short delay, on a thread of its own; the outcome is not looked at.
#pragma once

#include <chrono>
#include <string>

namespace qel::desktop {

void open_browser_later(const std::string& url, std::chrono::milliseconds delay);

}  // namespace qel::desktop
