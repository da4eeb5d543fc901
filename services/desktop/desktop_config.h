// The local web application's configuration, fixed at start and only read
// by the request threads afterwards; and the reply shape of its operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::desktop {

// The largest POST body accepted, judged by Content-Length (2 GiB; a body
// of exactly this size is accepted).
inline constexpr std::uint64_t MAX_UPLOAD = 2147483648ULL;

struct DesktopConfig {
  std::optional<std::string> key;     // --key
  std::optional<std::string> outdir;  // --outdir
  bool dev = true;                    // no non-empty key configured

  // "dev (no auth, loopback only)" or "key".
  std::string mode_label() const;
  // The output folder (outdir, or ~/QEL), created with its parents when absent.
  std::string output_folder() const;
};

// What an API operation answers: an HTTP status and its JSON reply, sent unchanged.
struct OperationResult {
  int status;
  nlohmann::ordered_json reply;
};

}  // namespace qel::desktop
