// pack/unpack of the stream table. Every bound is checked as "length greater
// than what is left", so no sum can overflow on hostile lengths, and nothing
// is reserved from a count read out of the table.
#include "container/stream_table.h"

#include <unordered_map>

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/utf8.h"
#include "container/backends.h"
#include "core/varint.h"

namespace qel {

PackResult pack(const StreamMap& streams, int preset, int backend, const std::set<std::string>& stored) {
  if (backend < 0 || backend > 255) throw InvalidValue("byte must be in range(0, 256)");
  PackResult result;
  append_varint(result.body, streams.size());
  for (const auto& [name, bytes] : streams) {
    int id = stored.count(name) ? B_STORED : backend;
    std::string payload = _backend_compress(bytes, id, preset);
    result.sizes.emplace_back(name, PackedSize{bytes.size(), payload.size()});
    append_varint(result.body, name.size());
    result.body += name;
    result.body += static_cast<char>(static_cast<unsigned char>(id));
    append_varint(result.body, payload.size());
    result.body += payload;
  }
  return result;
}

StreamMap unpack(std::string_view blob, std::size_t pos) {
  const std::size_t size = blob.size();
  auto [count, after_count] = decode_varint(blob, pos);
  pos = after_count;
  if (count > size) throw QELError("stream count exceeds input size");
  // Names are looked up through a hash index: a hostile table may hold one
  // entry for every few bytes of the file.
  std::vector<StreamMap::Entry> entries;
  std::unordered_map<std::string_view, std::size_t> index_of_name;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto [name_len, after_name_len] = decode_varint(blob, pos);
    pos = after_name_len;
    if (name_len > size - pos) throw QELError("stream name out of range");
    std::string_view name = blob.substr(pos, name_len);
    if (!is_valid_utf8(name))
      throw TextDecodingError("'utf-8' codec can't decode stream name " + repr_bytes(name));
    pos += name_len;
    if (pos >= size) throw QELError("truncated stream header");
    int backend = static_cast<unsigned char>(blob[pos]);
    pos += 1;
    auto [payload_len, after_payload_len] = decode_varint(blob, pos);
    pos = after_payload_len;
    if (payload_len > size - pos) throw QELError("stream body out of range");
    std::string bytes = _backend_decompress(blob.substr(pos, payload_len), backend);
    pos += payload_len;
    // A name seen twice keeps its first place and takes the later bytes.
    auto [it, is_new] = index_of_name.try_emplace(name, entries.size());
    if (is_new)
      entries.emplace_back(std::string(name), std::move(bytes));
    else
      entries[it->second].second = std::move(bytes);
  }
  return StreamMap::from_distinct_entries(std::move(entries));
}

std::optional<int> qel_codec_id(const std::string& path) {
  std::string head;
  try {
    head = read_file_head(path, 5);
  } catch (const OSError&) {
    return std::nullopt;
  }
  if (head.size() < 5) return std::nullopt;
  std::string_view magic(head.data(), 4);
  if (magic != MAGIC && magic != MAGIC_STREAM) return std::nullopt;
  return static_cast<unsigned char>(head[4]);
}

bool is_queryable_qel(const std::string& path) {
  auto id = qel_codec_id(path);
  return id && (id == codec_id_of("qcolumnar") || id == codec_id_of("qjson"));
}

}  // namespace qel
