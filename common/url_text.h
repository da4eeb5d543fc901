// URLs as text: the split into scheme, network location, path, parameters,
// query and fragment that Python's urlparse makes, and the printable form of a
// URL with its password hidden.
#pragma once

#include <string>
#include <string_view>

namespace qel {

struct UrlParts {
  std::string scheme;    // lower-cased; empty when the URL has none
  std::string netloc;    // after "//", up to the next "/", "?" or "#"
  std::string path;
  std::string params;    // after ";" in the last path segment (schemes that use them)
  std::string query;
  std::string fragment;
};

// Splits `url` as urllib.parse.urlparse does: leading C0 controls and blanks
// are dropped, tab, CR and LF removed anywhere; a scheme is letters first,
// then letters, digits, "+", "-" or ".", before the first ":".
UrlParts split_url(std::string_view url);

// The text after the last "/" of the URL's path (query, fragment and
// parameters excluded); may be empty.
std::string url_last_segment(std::string_view url);

// `url` with the password of its user information replaced by "***"
// ("https://user:***@host/x"), so it can be printed; other URLs unchanged.
std::string masked_url(std::string_view url);

}  // namespace qel
