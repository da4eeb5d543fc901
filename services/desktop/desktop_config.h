// The local web application's configuration, fixed at start and only read
// by the request threads afterwards; and the reply shape of its operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/spooled_reply.h"

namespace qel::desktop {

// The largest POST body accepted, judged by Content-Length (2 GiB; a body
// of exactly this size is accepted).
inline constexpr std::uint64_t MAX_UPLOAD = 2147483648ULL;

// The largest body of a query (POST /api/query), 1 MiB: a query names a
// container, its conditions and columns, and is read as JSON, which takes
// many times its size; a larger body is refused (413).
inline constexpr std::uint64_t MAX_QUERY_BODY = 1048576;

// The largest query reply sent unless --max-reply-mb says otherwise, and the
// largest --max-reply-mb accepted (1 TiB).
inline constexpr std::uint64_t DEFAULT_MAX_REPLY_MB = 256;
inline constexpr std::int64_t MAX_REPLY_MB_LIMIT = 1048576;

struct DesktopConfig {
  std::optional<std::string> key;     // --key
  std::optional<std::string> outdir;  // --outdir
  bool dev = true;                    // no non-empty key configured
  // --max-reply-mb in bytes: a query reply that would pass it is refused.
  std::uint64_t max_reply_bytes = DEFAULT_MAX_REPLY_MB << 20;

  // "dev (no auth, loopback only)" or "key".
  std::string mode_label() const;
  // The output folder (outdir, or ~/QEL), created with its parents when absent.
  std::string output_folder() const;
};

// What an API operation answers: an HTTP status and its JSON reply, sent
// unchanged; or, for a reply written as it was made, its JSON text.
struct OperationResult {
  OperationResult(int status, nlohmann::ordered_json reply) : status(status), reply(std::move(reply)) {}
  OperationResult(int status, std::unique_ptr<http::SpooledReply> written)
      : status(status), written(std::move(written)) {}

  int status;
  nlohmann::ordered_json reply;
  std::unique_ptr<http::SpooledReply> written;  // when present, sent instead of `reply`
};

}  // namespace qel::desktop
