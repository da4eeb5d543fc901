#include "common/http_redirect.h"

#include <utility>

#include <curl/curl.h>

#include "common/ascii_text.h"
#include "common/curl_library.h"
#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/url_text.h"

namespace qel {
namespace {

// A URL as libcurl's own parser reads it, so that a redirect resolves
// exactly as libcurl resolves the URL it then fetches.
class ParsedUrl {
 public:
  ParsedUrl() : curl_(curl_library()), handle_(curl_.url()) {
    if (!handle_) throw OutOfMemory("cannot parse a URL");
  }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;
  ~ParsedUrl() { curl_.url_cleanup(handle_); }

  // Sets the URL, or resolves a relative one against the URL set before;
  // false when `url` is no URL. Any scheme is read, dot segments are kept.
  bool set(const std::string& url, unsigned int flags = 0) {
    return curl_.url_set(handle_, CURLUPART_URL, url.c_str(), flags | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) ==
           CURLUE_OK;
  }

  // A part of the URL; empty when it has none.
  std::string get(CURLUPart part, unsigned int flags = 0) const {
    char* text = nullptr;
    if (curl_.url_get(handle_, part, &text, flags) != CURLUE_OK || !text) return "";
    std::string value(text);
    curl_.free(text);
    return value;
  }

  // Scheme, host and port (the scheme's own when the URL names none).
  std::string origin() const {
    return ascii_lower(get(CURLUPART_SCHEME)) + "://" + ascii_lower(get(CURLUPART_HOST)) + ":" +
           get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }

 private:
  const CurlLibrary& curl_;
  CURLU* handle_;
};

HttpFailure refused_redirect(const std::string& message) {
  return HttpFailure(HttpFailure::Reason::Connection, message);
}

}  // namespace

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpRequest redirected_request(const HttpRequest& first, HttpRequest current, long status,
                               const std::string& location) {
  ParsedUrl target;
  // Spaces and other bytes a URL cannot hold are encoded, as libcurl does
  // with a Location it follows itself.
  if (!target.set(current.url) || !target.set(location, CURLU_URLENCODE | CURLU_ALLOW_SPACE))
    throw refused_redirect("the redirect's Location is no URL: " + repr_text(masked_url(location)));
  const std::string scheme = ascii_lower(target.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    throw refused_redirect("redirect to an unsupported URL scheme '" + scheme + "' (only http and https are fetched)");

  HttpRequest next = std::move(current);
  next.url = target.get(CURLUPART_URL);
  if (status == 303) {
    if (next.method != "HEAD") next.method = "GET";
    next.body.reset();
  }
  ParsedUrl asked;
  const bool same_origin = asked.set(first.url) && asked.origin() == target.origin();
  next.headers.clear();
  for (const auto& header : first.headers) {
    const bool for_first_origin = ascii_iequals(header.first, "Authorization") ||
                                  ascii_iequals(header.first, "Cookie") || ascii_iequals(header.first, "Host");
    if (same_origin || !for_first_origin) next.headers.push_back(header);
  }
  return next;
}

}  // namespace qel
