#include "reports/rfc3161_timestamp.h"

#include "common/errors.h"
#include "common/http_client.h"
#include "common/printed_forms.h"
#include "container/output_target.h"

namespace qel::reports {
namespace {

// SEQUENCE(57) { INTEGER 1, SEQUENCE(49) { SEQUENCE(13) { OID sha256, NULL },
// OCTET STRING(32) ...
// (The lengths are explicit: the bytes hold a zero.)
constexpr std::string_view TSQ_HEAD{
    "\x30\x39\x02\x01\x01\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 24};
// ... } BOOLEAN certReq TRUE }
constexpr std::string_view TSQ_TAIL{"\x01\x01\xff", 3};
constexpr std::string_view STATUS_GRANTED{"\x02\x01\x00", 3};

// The whole reply of the authority; an error status, a time-out or a reply
// cut short is an HttpFailure.
std::string post_query(const std::string& tsa, const std::string& query, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = tsa;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/timestamp-query"}};
  request.body = HttpBody::from_bytes(query);
  request.timeout = timeout;
  return HttpResponse::open(request)->read_all();
}

}  // namespace

std::string _build_tsq(std::string_view digest32) {
  if (digest32.size() != 32)
    throw InvalidValue("a SHA-256 digest has 32 bytes, not " + std::to_string(digest32.size()));
  return std::string(TSQ_HEAD) + std::string(digest32) + std::string(TSQ_TAIL);
}

bool timestamp_reply_sane(std::string_view reply, std::string_view digest32) {
  if (reply.size() <= 200) return false;
  if (static_cast<unsigned char>(reply[0]) != 0x30) return false;
  if (reply.find(digest32) == std::string_view::npos) return false;
  return reply.substr(0, 12).find(STATUS_GRANTED) != std::string_view::npos;
}

TimestampResult rfc3161_timestamp(const std::string& root_hash_hex, const std::string& out_path,
                                  const std::string& tsa, std::chrono::milliseconds timeout) {
  const std::string digest = from_hex(root_hash_hex);
  const std::string request = _build_tsq(digest);
  const std::string reply = post_query(tsa, request, timeout);
  TimestampResult result;
  result.ok = timestamp_reply_sane(reply, digest);
  // Only once the whole reply is in: a failed exchange writes no token.
  write_output_file(out_path, reply);
  result.length = reply.size();
  return result;
}

}  // namespace qel::reports
