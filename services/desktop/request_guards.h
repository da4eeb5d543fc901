// The guards every request of the local web application passes before its
// route: the Host header must name loopback (against DNS rebinding), a
// browser's Origin must be the page's own, and the access key, when one is
// configured, must match (compared in constant time).
#pragma once

#include <optional>
#include <string>

#include "services/desktop/desktop_config.h"

namespace qel::desktop {

// The host part of a Host value (blanks trimmed, lower case; "[v6]" or
// "name:port" forms) is 127.0.0.1, localhost or ::1.
bool host_ok(const std::optional<std::string>& host);

// No Origin, or one equal (any case) to "http://" + the Host value: a page
// from another site may send requests here, but never with our Origin.
bool origin_ok(const std::optional<std::string>& origin, const std::optional<std::string>& host);

// Open in dev mode; otherwise `X-QEL-Key` (absent = "") equals the key.
// A value with bytes outside ASCII never matches.
bool key_ok(const DesktopConfig& config, const std::optional<std::string>& supplied);

}  // namespace qel::desktop
