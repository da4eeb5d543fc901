/*
 * Answers a query by choosing a remote or a local reader and streaming each matching row through
 * one sink. The sink writes the first `limit` rows into a spooled JSON reply and only counts the
 * rest. The reply is then closed with the row count, the truncation flag and the reader's
 * statistics. Both readers check the column positions against the schema's column count before any
 * row is read.
 */
#include "services/desktop/api_query.h"

#include <algorithm>
#include <utility>

#include "common/errors.h"
#include "common/json_text.h"
#include "readers/qel_reader.h"
#include "readers/remote_qel.h"
#include "services/desktop/container_source.h"
#include "services/desktop/query_request.h"
#include "services/desktop/reply_text.h"

namespace qel::desktop {

namespace {

// A schema whose "columns" is absent or is not an unsigned number counts as 0 columns.
std::uint64_t column_count(const nlohmann::ordered_json& schema) {
  const auto& columns = schema.contains("columns") ? schema["columns"] : nlohmann::ordered_json();
  return columns.is_number_unsigned() ? columns.get<std::uint64_t>() : 0;
}

Stats read_remote(const QueryRequest& request, const RowSink& sink, const StepAside& step_aside) {
  require_web_address(*request.url);
  // The wait object is kept until this function returns, so the request stays stepped aside for
  // the whole remote read.
  const auto waiting = wait_for_remote(step_aside);
  RemoteQEL remote(*request.url);
  refuse_negative_positions(request.where, request.select, column_count(remote.schema()));
  return remote.query(request.where, request.select, sink).stats;
}

Stats read_local(const QueryRequest& request, const RowSink& sink) {
  const QELReader reader(*request.path, read_local_container(*request.path));
  Where where = request.where;
  // Only the first key decides: when it is a position, later names are
  // passed on as they are.
  if (!where.empty() && !where.front().first.is_number_integer()) {
    // The conditions are rebuilt in a fresh set, each key resolved through the reader and its
    // condition moved over; this set then replaces the copy.
    QueryConditions resolved;
    for (auto& [key, condition] : where) resolved.put(reader.resolve(key), std::move(condition));
    where = resolved.take();
  }
  refuse_negative_positions(where, request.select, column_count(reader.schema()));
  return reader.scan_each(where, request.select, sink);
}

}  // namespace

OperationResult api_query(std::string body, std::uint64_t max_reply_bytes, const StepAside& step_aside) {
  const QueryRequest request = read_query_request(std::move(body));
  const auto limit = static_cast<std::uint64_t>(request.limit);
  // The reply is written as the rows are found: the first `limit` of them,
  // the others only counted.
  auto text = std::make_unique<http::SpooledReply>(max_reply_bytes);
  text->append("{\"rows\": [");
  std::uint64_t count = 0;
  // With a limit of 2 and 5 matching rows, rows 1 and 2 are appended, the second after ", ", and
  // count ends at 5.
  const RowSink sink = [&](Row&& row) {
    if (count < limit) text->append((count ? ", " : "") + reply_row_json(row));
    ++count;
  };
  Stats stats;
  try {
    // A request that carries a url is read remotely; any other request is read from its local
    // path.
    stats = request.url ? read_remote(request, sink, step_aside) : read_local(request, sink);
  } catch (const QELError& e) {
    return {402, {{"error", e.what()}}};
  }
  // With the same numbers, row_count is min(5, 2) = 2 and truncated is true; with exactly 2 rows,
  // truncated is false.
  text->append("], \"row_count\": " + std::to_string(std::min(count, limit)) +
               ", \"truncated\": " + (count > limit ? "true" : "false") + ", \"stats\": " + json_text(stats) + "}");
  return {200, std::move(text)};
}

}  // namespace qel::desktop
