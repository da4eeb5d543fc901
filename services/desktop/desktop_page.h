// The page served at "/": one HTML document with its style sheet and script
// inline, kept as page.html beside this header and embedded at build time.
#pragma once

#include <string_view>

namespace qel::desktop {

extern const std::string_view kPage;

}  // namespace qel::desktop
