// `qel vault serve CONTAINER [--vault-url URL] [--port P] [--max-reply-mb N]`:
// the clean-room query endpoint on all IPv4 interfaces (default port 8799)
// until SIGINT or SIGTERM (status 0), refusing query replies past N MiB
// (default 256). Exit statuses: 1 a container that is not queryable (the
// refusal line on standard output), `qel vault` without words (help), a port
// that cannot be bound, a thread or a descriptor for a connection that
// cannot be had (the line before the start-up lines: http_server.h),
// standard output sent to the container, or standard
// output refusing what was printed (the start-up line: the endpoint serves on,
// and says so once stopped); 2 a usage error (a --port or --max-reply-mb out of
// range too); 0 help asked for.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "services/vault/grant_validation.h"

namespace qel::vault {

// The base URL of the grant authority when --vault-url is not given.
inline constexpr const char* DEFAULT_VAULT_URL = "http://127.0.0.1:8800";

// `grant_deadline` bounds each grant check: GRANT_DEADLINE in the program,
// far longer in the test build of the endpoint's tests.
int run_qel_vault(const std::vector<std::string>& words, std::chrono::milliseconds grant_deadline = GRANT_DEADLINE);

}  // namespace qel::vault
