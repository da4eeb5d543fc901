#include "services/vault/vault_endpoint.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>

#include "common/ascii_text.h"
#include "common/heap_policy.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/printed_forms.h"
#include "query_tools/sql/qel_sql.h"
#include "server/server_failure.h"
#include "server/spooled_reply.h"
#include "services/vault/grant_validation.h"

namespace qel::vault {

namespace {

using Json = nlohmann::ordered_json;

void send(http::HttpExchange& ex, int status, const Json& reply, http::Headers more = {}) {
  ex.close_after_reply();
  more.insert(more.begin(), {"Content-Type", "application/json"});
  ex.reply(status, std::move(more), json_text(reply));
}

// Seconds a grantee refused for want of a place to wait is asked to wait
// before it asks again.
constexpr int kRetryAfterSeconds = http::BUSY_RETRY_SECONDS;
// ... and after the endpoint's own failure (no space, memory or
// descriptors), as the other servers of qel ask.
constexpr int kServerFailureRetrySeconds = http::SERVER_FAILURE_RETRY_SECONDS;

// The reply to the endpoint's own failure: 503, Retry-After.
void send_server_failure(http::HttpExchange& ex, const Json& reply) {
  send(ex, http::SERVER_FAILURE_STATUS, reply, {{"Retry-After", std::to_string(kServerFailureRetrySeconds)}});
}

// The value of a number kept as written, as a double reads it.
double number_value(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// null, false, 0, "", [] and {} count as empty. A number kept as written is
// 0 only when all its digits before the exponent are: 1e-400 is no zero,
// though a double would read it as one.
bool is_empty(const Json& v) {
  if (const auto number = number_as_written(v)) {
    const std::string digits = number->substr(0, number->find_first_of("eE"));
    return digits.find_first_of("123456789") == std::string::npos;
  }
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

Json member(const Json& object, const char* name) { return object.contains(name) ? object[name] : Json(); }

// The same, moved out of `object` rather than copied (a long SQL text is
// held once).
Json take_member(Json& object, const char* name) {
  return object.contains(name) ? std::move(object[name]) : Json();
}

// A whole number from a JSON value as a number converts: a real is cut
// toward zero, a text of decimal digits (blanks and a sign allowed) is
// read, true/false are 1/0; anything else is nothing.
std::optional<long long> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(std::min<std::uint64_t>(v.get<std::uint64_t>(), LLONG_MAX));
  const auto number = number_as_written(v);
  if (number || v.is_number_float()) {
    const double d = number ? number_value(*number) : v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2e18) return LLONG_MAX;
    if (d <= -9.2e18) return LLONG_MIN;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!t.empty() && blank(t.back())) t.pop_back();
    std::size_t s = 0;
    while (s < t.size() && blank(t[s])) ++s;
    t.erase(0, s);
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.erase(0, 1);
    }
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    t.erase(0, std::min(t.find_first_not_of('0'), t.size()));
    if (t.size() > 18) return negative ? LLONG_MIN : LLONG_MAX;
    const long long n = t.empty() ? 0 : std::stoll(t);
    return negative ? -n : n;
  }
  return std::nullopt;
}

// The body length, or nothing when Content-Length is no whole number.
std::optional<std::uint64_t> body_length(const std::optional<std::string>& text, bool& too_large) {
  too_large = false;
  std::string t = text.value_or("");
  if (t.empty()) return text ? std::nullopt : std::optional<std::uint64_t>(0);
  if (t[0] == '+') t.erase(0, 1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  t.erase(0, std::min(t.find_first_not_of('0'), t.size()));
  if (t.size() > 10 || (!t.empty() && std::stoull(t) > MAX_QUERY_BODY)) {
    too_large = true;
    return std::nullopt;
  }
  return t.empty() ? 0 : std::stoull(t);
}

// Records the table keeps but answers as no row are said whenever there are
// any, as every query path says them.
std::string other_width_member(const Stats& stats) {
  if (!stats.is_object() || !stats.contains("other_width_records")) return "";
  return ", \"other_width_records\": " + json_text(stats["other_width_records"]);
}

double io_x(const Stats& stats) {
  const double size = stats.is_object() && stats.contains("file_size") ? stats["file_size"].get<double>() : 0.0;
  const double read = stats.is_object() && stats.contains("file_bytes_read") ? stats["file_bytes_read"].get<double>() : 1.0;
  return std::stod(fixed(size / std::max(read, 1.0), 1));
}

// The reply of a query, written as its rows are found: {"ok": true,
// "mode": ..., then the aggregates, or the first `cap` rows (absent cells
// as ""), then "matched" and the records of another width; the same text
// json_text writes of that object. Rows past the cap are counted only.
class QueryReply {
 public:
  QueryReply(const Json& mode, std::optional<std::size_t> row_cap, std::uint64_t max_reply_bytes)
      : row_cap_(row_cap), text_(max_reply_bytes) {
    text_.append("{\"ok\": true, \"mode\": " + json_text(mode));
    if (row_cap_) text_.append(", \"rows\": [");
  }

  void add(const Row& row) {
    if (!row_cap_ || written_ >= *row_cap_) return;
    row_text_ = written_ ? ", [" : "[";
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) row_text_ += ", ";
      row_text_ += json_quote(row[c] ? *row[c] : std::string());
    }
    row_text_ += ']';
    text_.append(row_text_);
    ++written_;
  }

  void finish(const Stats& stats) {
    const Json matched = stats.is_object() && stats.contains("matched") ? stats["matched"] : Json(written_);
    if (row_cap_) text_.append("], \"matched\": " + json_text(matched));
    else text_.append(", \"matched\": " + json_text(matched) + ", \"io_x\": " + json_text(io_x(stats)));
    text_.append(other_width_member(stats) + "}");
  }

  void send(http::HttpExchange& ex) {
    ex.close_after_reply();
    text_.send(ex, 200, {{"Content-Type", "application/json"}});
  }

 private:
  const std::optional<std::size_t> row_cap_;
  std::size_t written_ = 0;
  std::string row_text_;
  http::SpooledReply text_;
};

// Grant checks talking to the authority at once. Each may hold up to
// GRANT_REPLY_CAP of reply, so this bounds what an authority can make the
// endpoint hold, however many grantees wait for it.
constexpr std::ptrdiff_t kGrantChecksAtOnce = 16;

// validate_grant, for a request waiting outside the running ones (the
// caller has stepped aside): however slow the authority, /health and
// queries that need no check are answered meanwhile. The grant deadline covers the whole check, the wait for a turn
// included; a check whose deadline passes before it gets one is denied as
// by an unreachable authority.
GrantCheck checked_grant(const VaultConfig& config, const Json& token) {
  static std::counting_semaphore<kGrantChecksAtOnce> turns(kGrantChecksAtOnce);
  const auto deadline = std::chrono::steady_clock::now() + config.grant_deadline;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  const GrantCheck no_turn{0, {{"error", "control_plane_unreachable: too many grant checks waiting for the authority"}}};
  // A turn had at once leaves the exchange the whole deadline (and its
  // time-out message the round figure); one waited for, what is left of it.
  const bool at_once = turns.try_acquire();
  if (!at_once && !turns.try_acquire_until(deadline)) return no_turn;
  struct Turn {
    ~Turn() { turns.release(); }
  } turn;
  if (at_once) return validate_grant(config.vault_url, token, config.grant_deadline);
  const std::chrono::milliseconds remaining = left();
  if (remaining.count() <= 0) return no_turn;
  return validate_grant(config.vault_url, token, remaining);
}

// The members of a query's body the endpoint reads ("token", "sql",
// "query"), with numbers as written: the token goes to the authority with
// the digits the grantee sent. Anything else in the body costs nothing.
// Absent for a body that is no JSON object or holds too many values.
std::optional<Json> query_members(const std::string& raw) {
  if (raw.empty()) return Json::object();
  JsonMembers read;
  try {
    read = read_json_members(raw,
                             {{"token", JsonNumbers::as_written},
                              {"sql", JsonNumbers::as_written},
                              {"query", JsonNumbers::as_written}},
                             MAX_BODY_VALUES);
  } catch (const InvalidValue&) {
    return std::nullopt;
  }
  if (!read.object || read.too_many_values) return std::nullopt;
  return std::move(read.members);
}

void query(http::HttpExchange& ex, const VaultConfig& config) {
  bool too_large = false;
  const auto length = body_length(ex.content_length_text(), too_large);
  if (too_large) return send(ex, 413, {{"error", "body_too_large"}});
  if (!length) return send(ex, 400, {{"error", "invalid_body"}});
  // The body's text goes once it is read.
  std::optional<Json> read = query_members(ex.read_body(*length));
  if (!read) return send(ex, 400, {{"error", "invalid_body"}});
  Json& body = *read;
  const Json token = take_member(body, "token");
  Json sql = take_member(body, "sql");
  if (is_empty(sql)) sql = take_member(body, "query");
  if (is_empty(token)) return send(ex, 401, {{"error", "token required"}});
  if (is_empty(sql)) return send(ex, 400, {{"error", "sql required"}});

  GrantCheck grant;
  std::optional<std::string> own_failure;
  {
    // The check is waited for outside the running requests (see
    // checked_grant); when the server has as many waiting so as it allows,
    // the grantee is asked to come back rather than hold a place.
    const auto waiting = ex.wait_outside();
    if (!waiting.stepped_aside())
      return send(ex, 503,
                  {{"error", "busy"}, {"detail", "too many queries are waiting for the grant authority; try again"}},
                  {{"Retry-After", std::to_string(kRetryAfterSeconds)}});
    try {
      grant = checked_grant(config, token);
    } catch (const std::exception& e) {
      // What validate_grant lets pass is the endpoint's own failure.
      own_failure = e.what();
    }
  }
  if (own_failure) return send_server_failure(ex, {{"error", "grant_check_failed"}, {"detail", *own_failure}});
  // A reply or policy of another shape, or a row cap that is no whole
  // number, fails closed: no query runs.
  if (!grant.reply.is_object()) return send(ex, 403, {{"error", "denied"}});
  if (is_empty(member(grant.reply, "allowed"))) {
    return send(ex, 403, {{"error", grant.reply.contains("error") ? grant.reply["error"] : Json("denied")}});
  }
  Json policy = member(grant.reply, "policy");
  if (is_empty(policy)) policy = Json::object();
  if (!policy.is_object()) return send(ex, 403, {{"error", "denied"}});
  const Json mode = policy.contains("mode") ? policy["mode"] : Json("aggregates");
  const auto max_rows = whole_number(policy.contains("max_rows") ? policy["max_rows"] : Json(1000));
  if (!max_rows) return send(ex, 403, {{"error", "denied"}});

  // Aggregates count the rows; rows mode returns at most `max_rows` of them
  // (a negative cap returns nothing: the grant promises a bounded count).
  const bool aggregates = mode.is_string() && mode.get<std::string>() == "aggregates";
  const std::optional<std::size_t> row_cap =
      aggregates ? std::nullopt
                 : std::optional<std::size_t>(static_cast<std::size_t>(std::max<long long>(*max_rows, 0)));
  // What a burst of queries freed goes back once the last of them ends.
  const LargeWork at_work;
  std::optional<QueryReply> reply;
  try {
    if (!sql.is_string()) throw InvalidValue("the SQL text must be a JSON string");
    sql::SqlRun run(config.container, sql.get<std::string>());
    reply.emplace(mode, row_cap, config.max_reply_bytes);
    reply->finish(run.each([&](Row&& row) { reply->add(row); }));
  } catch (const http::ReplyTooLarge& e) {
    return send(ex, 422,
                {{"error", "reply_too_large"},
                 {"detail", "the reply would pass the " + std::to_string(e.cap() >> 20) +
                                " MiB this endpoint sends (--max-reply-mb); select fewer columns or rows"}});
  } catch (const std::exception& e) {
    // The same reply either way; only a fault of the query is the grantee's.
    // A query reads no file but the endpoint's own container (and its own
    // temporary folder): a failure of a file, whatever its errno, is the
    // endpoint's.
    const Json failed = {{"error", "query_failed"}, {"detail", e.what()}};
    if (http::is_server_failure(e) || http::failure_errno(e) != 0) return send_server_failure(ex, failed);
    return send(ex, 400, failed);
  }
  reply->send(ex);
}

// A status's reason as the endpoint's error codes are written:
// "URI Too Long" as "uri_too_long".
std::string error_code(const std::string& reason) {
  std::string code;
  for (const char c : ascii_lower(reason)) {
    if (is_ascii_alnum(c)) code += c;
    else if (!code.empty() && code.back() != '_') code += '_';
  }
  while (!code.empty() && code.back() == '_') code.pop_back();
  return code;
}

}  // namespace

http::ErrorBody vault_error_body(const http::ServerError& error) {
  Json reply;
  switch (error.cause) {
    case http::ServerError::Cause::Busy: reply = {{"error", "busy"}, {"detail", error.message + "; try again"}}; break;
    case http::ServerError::Cause::OwnFailure:
      reply = {{"error", error_code(error.reason)}, {"detail", error.message}};
      break;
    case http::ServerError::Cause::Refused:
      reply = {{"error", error.status == 413 ? std::string("body_too_large") : error_code(error.reason)}};
      break;
  }
  return {"application/json", json_text(reply)};
}

void handle_vault_request(http::HttpExchange& ex, const VaultConfig& config) {
  if (ex.method() == "GET") {
    if (ex.target() == "/health") return send(ex, 200, {{"ok", true}});
    return send(ex, 404, {{"error", "not_found"}});
  }
  if (ex.target() != "/query") return send(ex, 404, {{"error", "not_found"}});
  query(ex, config);
}

}  // namespace qel::vault
