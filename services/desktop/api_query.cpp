#include "services/desktop/api_query.h"

#include <algorithm>

#include "common/errors.h"
#include "readers/qel_reader.h"
#include "readers/remote_qel.h"
#include "services/desktop/container_source.h"
#include "services/desktop/query_request.h"
#include "services/desktop/reply_text.h"

namespace qel::desktop {

namespace {

std::uint64_t column_count(const nlohmann::ordered_json& schema) {
  const auto& columns = schema.contains("columns") ? schema["columns"] : nlohmann::ordered_json();
  return columns.is_number_unsigned() ? columns.get<std::uint64_t>() : 0;
}

QueryResult read_remote(const QueryRequest& request) {
  require_web_address(*request.url);
  RemoteQEL remote(*request.url);
  refuse_negative_positions(request.where, request.select, column_count(remote.schema()));
  return remote.query(request.where, request.select);
}

QueryResult read_local(const QueryRequest& request) {
  require_local_file(*request.path);
  const QELReader reader(*request.path);
  Where where = request.where;
  // Only the first key decides: when it is a position, later names are
  // passed on as they are.
  if (!where.empty() && !where.front().first.is_number_integer()) {
    Where resolved;
    for (const auto& [key, condition] : where) put_condition(resolved, reader.resolve(key), condition);
    where = std::move(resolved);
  }
  refuse_negative_positions(where, request.select, column_count(reader.schema()));
  return reader.scan(where, request.select);
}

}  // namespace

OperationResult api_query(const std::string& body) {
  const QueryRequest request = read_query_request(body);
  QueryResult result;
  try {
    result = request.url ? read_remote(request) : read_local(request);
  } catch (const QELError& e) {
    return {402, {{"error", e.what()}}};
  }
  const auto limit = static_cast<std::size_t>(request.limit);
  nlohmann::ordered_json reply;
  reply["rows"] = reply_rows(result.rows, limit);
  reply["row_count"] = std::min(result.rows.size(), limit);
  reply["truncated"] = result.rows.size() > limit;
  reply["stats"] = std::move(result.stats);
  return {200, reply};
}

}  // namespace qel::desktop
