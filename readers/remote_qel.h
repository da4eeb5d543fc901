// The remote reader: a queryable container (qcolumnar or qjson) on any HTTP
// server that honours range requests, queried without downloading it. The
// front of the file is fetched once (usually one request: the small streams
// precede the large "blocks" stream), then every block a query touches costs
// one range request of exactly its stored length. Every byte and request is
// counted, so a caller can show how little crossed the network.
//
// Replies are checked: a 206 must start where asked and be no longer than
// asked; a 200 (a server that ignores Range) is read only up to the end of
// the wanted bytes and then dropped. No connection stays open between
// fetches. One reader serves one caller at a time (its counters change on
// every fetch).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "core/stream_map.h"
#include "core/varint.h"
#include "codecs/queryable/query_engine.h"
#include "codecs/queryable/queryable_format.h"
#include "codecs/qcolumnar/queryable_columnar.h"
#include "codecs/qjson/queryable_json.h"

namespace qel {

// Size of the first request, and the least size of every further request
// made while reading the header.
inline constexpr std::uint64_t HEADER_REQUEST_BYTES = 65536;

// Limits of one reader; the defaults are the build's.
struct RemoteLimits {
  // The header buffer never grows beyond this, whatever total the server
  // states ("container header too large"); only a container with streams
  // after a huge "blocks" payload needs that much.
  std::uint64_t header_cap = std::uint64_t{1} << 30;
  // Longest wait for the connection and for each piece of a reply.
  std::chrono::milliseconds timeout{60000};
};

class RemoteQEL {
 public:
  // Fetches and parses the header. `headers` go with every request, in
  // their order (they may carry credentials and are never logged); the
  // reader replaces a Range and an Accept-Encoding among them with its own.
  // Failures: HTTP failures unchanged; QELError "<url>: not an QEL file",
  // "<url>: codec N is not queryable (qcolumnar/qjson only)", "bad stream
  // count" (more than 64), "truncated container", "container header too
  // large", "not a queryable container (missing meta/index/blocks)", and
  // the back-end's and codec's own; IndexLookup for a file of the magic
  // alone; TextDecodingError for a stream name that is not UTF-8.
  explicit RemoteQEL(std::string url, HttpHeaders headers = {}, std::uint64_t header_chunk = HEADER_REQUEST_BYTES,
                     RemoteLimits limits = {});

  const std::string& url() const { return url_; }
  const HttpHeaders& headers() const { return headers_; }
  // Running totals over every successful fetch, the constructor's included.
  std::uint64_t http_bytes() const { return http_bytes_; }
  std::uint64_t http_requests() const { return http_requests_; }
  // The total size the last reply's Content-Range stated; absent until one
  // states a number.
  std::optional<std::uint64_t> file_size() const { return file_size_; }
  const StreamMap& streams() const { return streams_; }  // every stream but "blocks"
  std::uint64_t blocks_offset() const { return blocks_abs_; }
  const QueryMeta& meta() const { return meta_; }

  // rows, structured, columns, row_groups, row_group.
  nlohmann::ordered_json schema() const;

  // Predicates and projection go to the codec unchanged (column indices).
  // The stats gain "http_bytes_fetched" and "http_requests" (this query's
  // share) and "file_bytes" (the stated file size, null when unknown). With
  // a `sink`, each matching row goes to it as it is found and the result
  // holds no rows.
  QueryResult query(const Where& predicates = {}, const Select& select = std::nullopt, const RowSink& sink = {});

  // One range request for `length` bytes at `start`; the bytes (fewer when
  // the file ends first). Zero bytes cost no request.
  std::string _fetch(std::uint64_t start, std::uint64_t length);

 private:
  std::pair<StreamMap, std::uint64_t> _parse_header(std::string& buf, std::uint64_t chunk);
  void ensure(std::string& buf, u128 n, std::uint64_t chunk);
  void note_total(const std::optional<std::string>& content_range);

  std::string url_;
  HttpHeaders headers_;
  HttpHeaders request_headers_;
  RemoteLimits limits_;
  std::uint64_t http_bytes_ = 0;
  std::uint64_t http_requests_ = 0;
  std::optional<std::uint64_t> file_size_;
  std::variant<QueryableColumnar, QueryableJSON> codec_;
  StreamMap streams_;
  std::uint64_t blocks_abs_ = 0;
  QueryMeta meta_;
};

}  // namespace qel
