#include "services/vault/grant_validation.h"

#include "common/errors.h"
#include "common/http_client.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "server/server_failure.h"

namespace qel::vault {

GrantCheck validate_grant(const std::string& vault_url, const nlohmann::ordered_json& token,
                          std::chrono::milliseconds deadline) {
  std::string base = vault_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest request;
  request.url = base + "/api/vault/validate";
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  nlohmann::ordered_json document;
  document["token"] = token;
  request.body = HttpBody::from_bytes(json_text(document));
  request.deadline = deadline;
  request.max_body_bytes = GRANT_REPLY_CAP;
  request.max_redirects = 0;
  try {
    const auto response = HttpResponse::send(request);
    const long status = response->status();
    const std::string body = response->read_all();
    const bool success = status >= 200 && status <= 299;
    try {
      // Numbers as written, so that what the endpoint echoes of the reply
      // ("error", the policy's "mode") keeps the authority's digits.
      return {status, parse_json_numbers_as_written(body)};
    } catch (const InvalidValue& e) {
      if (success) return {0, {{"error", std::string("control_plane_unreachable: ") + e.what()}}};
      return {status, {{"error", "http_" + std::to_string(status)}}};
    }
  } catch (const std::exception& e) {
    // The endpoint's own failure (no memory, no descriptors) says nothing
    // of the authority.
    if (http::is_server_failure(e)) throw;
    return {0, {{"error", std::string("control_plane_unreachable: ") + e.what()}}};
  }
}

}  // namespace qel::vault
