// GET /api/schema: the schema of a queryable container, read from the local
// disk ("path") or from an HTTP address ("url"; a non-empty url wins).
#pragma once

#include <map>
#include <string>

#include "services/desktop/desktop_config.h"
#include "services/desktop/remote_wait.h"

namespace qel::desktop {

// 200 with {"schema", "columns", "remote": false} for a local file, or
// {"schema", "remote": true, "header_bytes_fetched"} for an address, read
// while the request steps aside through `step_aside` (remote_wait.h). Every
// failure is thrown to the handler: a missing file (FileNotFound, message =
// the path) and NotQueryable become 404 there, TooManyWaiting and the
// server's own failures 503, a container error (QELError) and anything else
// 400.
OperationResult api_schema(const std::map<std::string, std::string>& params, const StepAside& step_aside);

}  // namespace qel::desktop
