// Grant validation: one POST of {"token": ...} to the grant authority's
// BASE/api/vault/validate, every outcome turned into (status, reply) and
// never an error. A success answer is its parsed JSON body; an error status
// is its JSON body used as it is, or {"error": "http_NNN"} when the body is
// no JSON; anything else (refused, unresolvable, TLS, a whole exchange
// longer than its deadline, a reply body longer than GRANT_REPLY_CAP, a
// success whose body is no JSON) is status 0 with
// {"error": "control_plane_unreachable: REASON"}. No redirects followed.
// Only a failure of the endpoint's own (http::is_server_failure: no memory,
// no descriptors) is thrown, for the endpoint to answer as its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::vault {

// The whole exchange with the authority, from sending to the reply's last
// byte: a slow or trickling authority holds its grantee's request no longer.
inline constexpr std::chrono::milliseconds GRANT_DEADLINE = std::chrono::seconds(10);
// The longest reply body read (1 MiB); a grant reply is a few hundred bytes.
inline constexpr std::uint64_t GRANT_REPLY_CAP = 1048576;

struct GrantCheck {
  long status = 0;
  nlohmann::ordered_json reply;
};

GrantCheck validate_grant(const std::string& vault_url, const nlohmann::ordered_json& token,
                          std::chrono::milliseconds deadline = GRANT_DEADLINE);

}  // namespace qel::vault
