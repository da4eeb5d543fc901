// The remote reader: header walk over a growing buffer of range replies,
// checked replies, and queries whose blocks are fetched one request each.
#include "readers/remote_qel.h"

#include <strings.h>

#include <algorithm>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/utf8.h"
#include "container/backends.h"
#include "container/constants.h"
#include "container/stream_table.h"

namespace qel {
namespace {

constexpr std::uint64_t MAX_STREAMS = 64;
// Bodies are pulled in pieces of this size: never sized by a stated length.
constexpr std::size_t PIECE = 1 << 20;

bool same_name(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Decimal digits only (surrounding blanks allowed), within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// The first byte position of "bytes FIRST-LAST/TOTAL".
std::optional<std::uint64_t> range_start(const std::string& content_range) {
  std::string_view v = content_range;
  const std::size_t space = v.find(' ');
  if (space == std::string_view::npos || v.substr(0, space) != "bytes") return std::nullopt;
  v.remove_prefix(space + 1);
  const std::size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return decimal(v.substr(0, dash));
}

// Appends up to `want` body bytes; returns how many arrived.
std::uint64_t read_into(HttpResponse& resp, std::string& out, u128 want) {
  std::uint64_t got = 0;
  while (want > 0) {
    const std::size_t ask = static_cast<std::size_t>(std::min<u128>(want, PIECE));
    const std::size_t at = out.size();
    out.resize(at + ask);
    const std::size_t n = resp.read(out.data() + at, ask);
    out.resize(at + n);
    if (n == 0) break;
    got += n;
    want -= n;
  }
  return got;
}

}  // namespace

RemoteQEL::RemoteQEL(std::string url, HttpHeaders headers, std::uint64_t header_chunk, RemoteLimits limits)
    : url_(std::move(url)), headers_(std::move(headers)), limits_(limits) {
  if (header_chunk == 0) throw InvalidValue("header_chunk must be a positive byte count");
  // Byte offsets must be those of the stored bytes: no content coding.
  for (const auto& h : headers_)
    if (!same_name(h.first, "Accept-Encoding")) request_headers_.push_back(h);
  request_headers_.emplace_back("Accept-Encoding", "identity");

  std::string buf = _fetch(0, std::min<std::uint64_t>(header_chunk, limits_.header_cap));
  if (buf.size() < 4 || buf.compare(0, 4, MAGIC) != 0) throw QELError(url_ + ": not an QEL file");
  if (buf.size() < 5) throw IndexLookup("index out of range: the file ends before its codec byte");
  const int codec_id = static_cast<unsigned char>(buf[4]);
  if (codec_id == KIND_QJSON)
    codec_.emplace<QueryableJSON>();
  else if (codec_id != KIND_QCOLUMNAR)
    throw QELError(url_ + ": codec " + std::to_string(codec_id) + " is not queryable (qcolumnar/qjson only)");
  std::tie(streams_, blocks_abs_) = _parse_header(buf, header_chunk);
  std::visit([&](const auto& codec) { meta_ = codec._parse_meta(*streams_.find("meta")); }, codec_);
}

void RemoteQEL::note_total(const std::optional<std::string>& content_range) {
  if (!content_range) return;
  const std::size_t slash = content_range->rfind('/');
  if (slash == std::string::npos) return;
  if (auto total = decimal(std::string_view(*content_range).substr(slash + 1))) file_size_ = total;
}

std::string RemoteQEL::_fetch(std::uint64_t start, std::uint64_t length) {
  if (length == 0) return {};
  const u128 last = static_cast<u128>(start) + length - 1;
  if (last > UINT64_MAX)
    throw QELError("byte range starting at " + std::to_string(start) + " reaches past any possible file");
  std::unique_ptr<HttpResponse> resp =
      http_get_range(url_, start, static_cast<std::uint64_t>(last), request_headers_, limits_.timeout);
  std::string body;
  std::uint64_t received = 0;
  if (resp->status() == 206) {
    const std::optional<std::string> content_range = resp->header("Content-Range");
    const std::optional<std::uint64_t> first = content_range ? range_start(*content_range) : std::nullopt;
    if (first != start) {
      resp->close();
      throw QELError(url_ + ": range reply for bytes " + std::to_string(start) + "-" + std::to_string(static_cast<std::uint64_t>(last)) +
                     " starts elsewhere (Content-Range: " + repr_text(content_range.value_or("")) + ")");
    }
    // One byte more than asked is enough to tell a body that is too long.
    received = read_into(*resp, body, static_cast<u128>(length) + 1);
    resp->close();
    if (body.size() > length)
      throw QELError(url_ + ": range reply for bytes " + std::to_string(start) + "-" + std::to_string(static_cast<std::uint64_t>(last)) +
                     " is longer than asked");
    note_total(content_range);
  } else {
    // The server sent the whole file: read up to the wanted bytes, keep only
    // them, then drop the transfer.
    std::string skipped;
    u128 to_skip = start;
    while (to_skip > 0) {
      skipped.clear();
      const std::uint64_t n = read_into(*resp, skipped, std::min<u128>(to_skip, PIECE));
      if (n == 0) break;
      received += n;
      to_skip -= n;
    }
    if (to_skip == 0) received += read_into(*resp, body, length);
    const std::optional<std::string> content_range = resp->header("Content-Range");
    resp->close();
    note_total(content_range);
  }
  http_bytes_ += received;
  http_requests_ += 1;
  return body;
}

void RemoteQEL::ensure(std::string& buf, u128 n, std::uint64_t chunk) {
  while (buf.size() < n) {
    if (file_size_ && buf.size() >= *file_size_) throw QELError("truncated container");
    if (n > limits_.header_cap) throw QELError("container header too large");
    const u128 want = std::min<u128>(std::max<u128>(n - buf.size(), chunk), limits_.header_cap - buf.size());
    const std::string more = _fetch(buf.size(), static_cast<std::uint64_t>(want));
    if (more.empty()) throw QELError("truncated container");  // no progress: the file ends here
    buf += more;
  }
}

std::pair<StreamMap, std::uint64_t> RemoteQEL::_parse_header(std::string& buf, std::uint64_t chunk) {
  // Positions are computed in 128 bits: lengths come from the file, and a
  // sum past 2^64 lies past any file.
  const auto checked = [](u128 n) {
    if (n > UINT64_MAX) throw QELError("truncated container");
    return n;
  };
  std::size_t pos = 5;
  ensure(buf, pos + 10, chunk);
  std::uint64_t count;
  std::tie(count, pos) = decode_varint(buf, pos);
  if (count > MAX_STREAMS) throw QELError("bad stream count");
  // The small streams are gathered first and decoded together once the
  // walk is done, each within its limit (the index within what "meta"
  // announces); their bytes stay where they lie in the growing buffer.
  struct Read {
    std::string name;
    int backend;
    std::size_t at, length;
  };
  std::vector<Read> read;
  std::optional<std::uint64_t> blocks, blocks_length;
  for (std::uint64_t i = 0; i < count; ++i) {
    ensure(buf, pos + 20, chunk);
    std::uint64_t name_len;
    std::tie(name_len, pos) = decode_varint(buf, pos);
    ensure(buf, checked(static_cast<u128>(pos) + name_len + 11), chunk);
    std::string name = buf.substr(pos, static_cast<std::size_t>(name_len));
    check_utf8(name);
    pos += static_cast<std::size_t>(name_len);
    const int backend = static_cast<unsigned char>(buf[pos]);
    pos += 1;
    std::uint64_t payload_len;
    std::tie(payload_len, pos) = decode_varint(buf, pos);
    const u128 end = checked(static_cast<u128>(pos) + payload_len);
    if (name == "blocks") {
      // Read in place, block by block; never fetched as a whole.
      blocks = pos;
      blocks_length = payload_len;
    } else {
      ensure(buf, end, chunk);
      read.push_back({std::move(name), backend, pos, static_cast<std::size_t>(payload_len)});
    }
    if (end > static_cast<u128>(SIZE_MAX)) throw QELError("truncated container");
    pos = static_cast<std::size_t>(end);
  }
  std::vector<CodedStream> coded;
  for (const Read& r : read) coded.push_back({r.name, r.backend, std::string_view(buf).substr(r.at, r.length)});
  const StreamLimits limits = std::visit([](const auto& codec) { return codec.stream_limits(); }, codec_);
  std::vector<std::string> decoded =
      decode_streams(coded, limits, [&](std::string_view name) -> std::optional<std::uint64_t> {
        if (name == "blocks") return blocks_length;
        return std::nullopt;
      });
  std::vector<StreamMap::Entry> entries;
  for (std::size_t i = 0; i < read.size(); ++i) {
    auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == read[i].name; });
    if (same != entries.end())
      same->second = std::move(decoded[i]);
    else
      entries.emplace_back(std::move(read[i].name), std::move(decoded[i]));
  }
  StreamMap streams = StreamMap::from_distinct_entries(std::move(entries));
  if (!blocks || !streams.contains("meta") || !streams.contains("index"))
    throw QELError("not a queryable container (missing meta/index/blocks)");
  return {std::move(streams), *blocks};
}

nlohmann::ordered_json RemoteQEL::schema() const {
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["rows"] = meta_.nlines;
  s["structured"] = meta_.n_struct;
  s["columns"] = meta_.ncols;
  s["row_groups"] = meta_.nrg;
  s["row_group"] = meta_.rg;
  return s;
}

QueryResult RemoteQEL::query(const Where& predicates, const Select& select, const RowSink& sink) {
  const std::uint64_t bytes_before = http_bytes_, requests_before = http_requests_;
  // The codec never looks for "blocks" when it is given a block reader, so
  // the small streams are handed over as they are, without a copy.
  const ReadBlock read_block = [&](std::uint64_t off, std::uint64_t clen) {
    const u128 at = static_cast<u128>(blocks_abs_) + off;
    if (at > UINT64_MAX) throw QELError("block offset " + std::to_string(off) + " lies past any possible file");
    return _fetch(static_cast<std::uint64_t>(at), clen);
  };
  QueryResult result = std::visit(
      [&](const auto& codec) { return codec.query(streams_, predicates, select, read_block, sink); }, codec_);
  result.stats["http_bytes_fetched"] = http_bytes_ - bytes_before;
  result.stats["http_requests"] = http_requests_ - requests_before;
  result.stats["file_bytes"] = file_size_ ? nlohmann::ordered_json(*file_size_) : nlohmann::ordered_json(nullptr);
  return result;
}

}  // namespace qel
