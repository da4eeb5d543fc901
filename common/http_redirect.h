// Redirects as the HTTP client follows them: which statuses are followed,
// the URL a Location leads to, and the request sent there (the method and
// body the status allows, the caller's credentials only for the origin they
// were meant for).
#pragma once

#include <string>

#include "common/http_client.h"

namespace qel {

// Whether a response of `status` that has a Location is followed: 301, 302,
// 303, 307 and 308. Any other status, 3xx or not, is the final response.
bool is_followed_redirect(long status);

// The request that follows `current` (whose method is always set, never
// empty) when it was answered `status` with `location`; `first` is the
// caller's request, from which the headers come:
// - its URL is `location` resolved against current.url (a relative one as a
//   browser resolves it; dot segments are kept as given);
// - a 303 asks for GET (HEAD stays HEAD) without a body; the others repeat
//   the method and the body;
// - the caller's Authorization, Cookie and Host headers go along only when
//   the new URL has the origin (scheme, host and port) of first.url.
// An HttpFailure of Reason::Connection when `location` is no URL, or names
// a scheme other than http and https.
HttpRequest redirected_request(const HttpRequest& first, HttpRequest current, long status, const std::string& location);

}  // namespace qel
