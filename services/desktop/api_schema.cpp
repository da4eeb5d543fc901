/*
 * Answers a schema request from a non-empty url, read through a remote reader while the request
 * steps aside, or else from a local path read whole. Only the local reply lists the column names,
 * and only the remote reply gives the header bytes fetched.
 */
#include "services/desktop/api_schema.h"

#include "common/errors.h"
#include "readers/qel_reader.h"
#include "readers/remote_qel.h"
#include "services/desktop/container_source.h"
#include "services/desktop/reply_text.h"

namespace qel::desktop {

OperationResult api_schema(const std::map<std::string, std::string>& params, const StepAside& step_aside) {
  const auto url = params.find("url");
  // An empty url falls through to the path.
  if (url != params.end() && !url->second.empty()) {
    require_web_address(url->second);
    const auto waiting = wait_for_remote(step_aside);
    RemoteQEL remote(url->second);
    nlohmann::ordered_json reply;
    reply["schema"] = remote.schema();
    reply["remote"] = true;
    reply["header_bytes_fetched"] = remote.http_bytes();
    return {200, reply};
  }
  const auto path = params.find("path");
  // A request with neither a non-empty url nor a path is refused as WrongType.
  if (path == params.end()) throw WrongType("give the path of a .qel file or a url");
  const QELReader reader(path->second, read_local_container(path->second));
  nlohmann::ordered_json reply;
  reply["schema"] = reader.schema();
  reply["columns"] = reply_names(reader.column_names());
  reply["remote"] = false;
  return {200, reply};
}

}  // namespace qel::desktop
