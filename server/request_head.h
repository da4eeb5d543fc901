// A received request head (request line and headers) read into its parts,
// and the judgement the server makes on it before any handler runs: framing
// that could make the server and a proxy in front of it disagree on where
// a request ends is refused, so that no request can be smuggled inside
// another.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "server/http_exchange.h"

namespace qel::http {

struct RequestHead {
  std::string method;
  std::string target;  // as received, one char per byte
  int version = 0;     // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;     // as received, in order
};

// The parts of `head` (up to and including its empty line), or nothing when
// it is not HTTP/1.x request syntax. Content-Length and Transfer-Encoding
// are taken as text, whatever their values: the handler judges them.
std::optional<RequestHead> parse_request_head(const std::string& head, std::size_t max_header_bytes);

// The status the server answers itself, or 0 when the request goes to the
// handler: 400 for more than one Content-Length or Host header, or a
// Content-Length beside a Transfer-Encoding; 501 for a transfer coding other
// than chunked; 505 for a version other than HTTP/1.0 and HTTP/1.1; 501 for
// a method outside `methods`.
int server_refusal(const RequestHead& head, const std::set<std::string>& methods);

// Whether the body comes as "Transfer-Encoding: chunked".
bool has_chunked_body(const RequestHead& head);

// A plain decimal number of at most 19 digits, else nothing.
std::optional<std::uint64_t> plain_decimal(std::string_view text);

}  // namespace qel::http
