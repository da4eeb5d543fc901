// Grant validation: one POST of {"token": ...} to the grant authority's
// BASE/api/vault/validate, every outcome turned into (status, reply) and
// never an error. A success answer is its parsed JSON body; an error status
// is its JSON body used as it is, or {"error": "http_NNN"} when the body is
// no JSON; anything else (refused, unresolvable, TLS, time-out, a success
// whose body is no JSON) is status 0 with
// {"error": "control_plane_unreachable: REASON"}. 10 s per wait, no
// redirects followed.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::vault {

struct GrantCheck {
  long status = 0;
  nlohmann::ordered_json reply;
};

GrantCheck validate_grant(const std::string& vault_url, const nlohmann::ordered_json& token,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qel::vault
