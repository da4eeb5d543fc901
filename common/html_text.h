// Text placed into HTML pages: the five characters that HTML treats specially
// become character references, so names taken from the file system or from
// input files can never open a tag or end an attribute.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// & < > " ' as &amp; &lt; &gt; &quot; &#x27;; a byte that is not part of
// well-formed UTF-8 becomes U+FFFD, so the page stays valid UTF-8.
std::string html_escape(std::string_view text);

}  // namespace qel
