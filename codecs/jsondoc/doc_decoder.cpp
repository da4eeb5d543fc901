// Every count and length read here is untrusted: nothing is sized from one
// before the bytes that back it are known to exist, and output never exceeds
// the skeleton plus the values stream.
#include "codecs/jsondoc/doc_decoder.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "codecs/jsondoc/doc_streams.h"
#include "common/errors.h"
#include "common/utf8.h"
#include "core/varint.h"

namespace qel {
namespace {

const std::string& required(const StreamMap& streams, const char* name) {
  const std::string* s = streams.find(name);
  if (!s) throw QELError(std::string("jsondoc: missing stream '") + name + "'");
  return *s;
}

std::pair<std::uint64_t, std::size_t> read_varint(std::string_view buf, std::size_t pos, const char* stream) {
  try {
    return decode_varint(buf, pos);
  } catch (const IndexLookup&) {
    throw QELError(std::string("jsondoc: truncated varint in stream '") + stream + "'");
  }
}

// One column's chunk, handed out one line-feed-separated value at a time. An
// empty chunk still holds one (empty) value.
struct ColumnCursor {
  std::string_view chunk;
  std::size_t pos = 0;
  bool exhausted = false;

  std::string_view next(std::uint64_t cid) {
    if (exhausted) throw QELError("jsondoc: column " + std::to_string(cid) + " has no value left for its marker");
    const std::size_t lf = chunk.find('\n', pos);
    std::string_view value;
    if (lf == std::string_view::npos) {
      value = chunk.substr(pos);
      exhausted = true;
    } else {
      value = chunk.substr(pos, lf - pos);
      pos = lf + 1;
    }
    return value;
  }
};

}  // namespace

std::string decode_document(const StreamMap& streams) {
  const std::string& meta = required(streams, "meta");
  if (!meta.empty() && meta[0] == kRawMode) return required(streams, "raw");

  const std::string_view skeleton = required(streams, "skeleton");
  const std::string_view colids = required(streams, "colids");
  const std::string_view value_index = required(streams, "value_index");
  const std::string_view values = required(streams, "values");

  auto [ncol, p] = read_varint(value_index, 0, "value_index");
  // Each length takes at least one byte, so the stream bounds the count.
  if (ncol > value_index.size() - p)
    throw QELError("jsondoc: value_index names " + std::to_string(ncol) + " columns but holds fewer lengths");
  std::vector<ColumnCursor> columns(ncol);
  std::uint64_t off = 0;
  for (std::uint64_t c = 0; c < ncol; ++c) {
    std::uint64_t length;
    std::tie(length, p) = read_varint(value_index, p, "value_index");
    // A chunk runs past the end of "values" only to be cut short there.
    const std::size_t begin = static_cast<std::size_t>(std::min<std::uint64_t>(off, values.size()));
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(length, values.size() - begin));
    columns[c].chunk = values.substr(begin, size);
    if (!is_valid_utf8(columns[c].chunk))
      throw QELError("jsondoc: values of column " + std::to_string(c) + " are not valid UTF-8");
    off = begin + size;
  }

  std::string out;
  out.reserve(skeleton.size() + values.size());
  std::size_t q = 0;
  std::size_t start = 0;  // first skeleton byte not yet copied
  for (;;) {
    const std::size_t marker = skeleton.find('\0', start);
    out.append(skeleton.substr(start, marker == std::string_view::npos ? std::string_view::npos : marker - start));
    if (marker == std::string_view::npos) break;
    std::uint64_t cid;
    std::tie(cid, q) = read_varint(colids, q, "colids");
    if (cid >= ncol)
      throw QELError("jsondoc: column id " + std::to_string(cid) + " out of range (" + std::to_string(ncol) +
                     " columns)");
    out.append(columns[cid].next(cid));
    start = marker + 1;
  }
  return out;
}

namespace {

// Where the chunks of "values" end; absent when "value_index" cannot be read
// whole.
std::optional<std::uint64_t> values_end(const std::string* value_index) {
  if (!value_index) return std::nullopt;
  try {
    auto [count, position] = decode_varint(*value_index, 0);
    unsigned __int128 end = 0;
    for (std::uint64_t c = 0; c < count; ++c) {
      auto [length, next] = decode_varint(*value_index, position);
      position = next;
      end += length;
    }
    return end > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(end);
  } catch (const Error&) {
    return std::nullopt;
  }
}

StreamLimit data_read_to(ReachOf reach) { return StreamLimit{DATA_STREAM_CEILING, nullptr, std::move(reach)}; }

}  // namespace

StreamLimits doc_stream_limits() {
  using Sources = std::vector<const std::string*>;
  StreamLimits limits;
  // The skeleton is read whole; it is decoded first only to count its markers.
  limits.cap("meta")
      .limit_by("skeleton", {}, [](const Sources&, const StoredLength&) { return StreamLimit{DATA_STREAM_CEILING}; })
      .limit_by("colids", {"skeleton"},
                [](const Sources& skeleton, const StoredLength&) {
                  if (!skeleton[0]) return StreamLimit{DATA_STREAM_CEILING};
                  const auto markers =
                      static_cast<std::uint64_t>(std::count(skeleton[0]->begin(), skeleton[0]->end(), '\0'));
                  return data_read_to(reach_varints(markers));
                })
      .limit_by("value_index", {},
                [](const Sources&, const StoredLength&) { return data_read_to(reach_counted_varints()); })
      .limit_by("values", {"value_index"}, [](const Sources& value_index, const StoredLength&) {
        const std::optional<std::uint64_t> end = values_end(value_index[0]);
        return end ? data_read_to(reach_bytes(*end)) : StreamLimit{DATA_STREAM_CEILING};
      });
  return limits;
}

}  // namespace qel
