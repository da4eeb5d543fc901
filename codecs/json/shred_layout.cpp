// The shared per-line loop and stream layout of the NDJSON shredders.
#include "codecs/json/shred_layout.h"

#include <optional>
#include <utility>

#include "common/errors.h"
#include "core/varint.h"

namespace qel::ndjson {

void shred_lines(const std::vector<std::string_view>& lines, PathShredder& shredder, ShredBatch& batch) {
  CompactLineReader reader;
  batch.flags.reserve(batch.flags.size() + lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool compact;
    try {
      compact = reader.is_compact_object(lines[i]);
    } catch (const QELError& e) {
      throw QELError("line " + std::to_string(i + 1) + ": " + e.what());
    }
    ++batch.lines;
    if (compact) {
      shredder.emit_line(lines[i], reader.container_sizes(), batch.tape);
      batch.flags += '\x01';
      ++batch.structured;
    } else {
      batch.flags += '\x00';
      batch.verbatim.push_back(lines[i]);
    }
  }
}

std::string meta_stream(std::uint64_t lines, bool trailing_nl) {
  std::string out;
  append_varint(out, lines);
  out += trailing_nl ? '\x01' : '\x00';
  return out;
}

namespace {

// The line count that opens "meta"; absent when it is cut short, which the
// decoder reports itself.
std::optional<std::pair<std::uint64_t, std::size_t>> meta_line_count(std::string_view meta) {
  try {
    return decode_varint(meta, 0);
  } catch (const IndexLookup&) {
    return std::nullopt;
  }
}

}  // namespace

StreamLimits shred_stream_limits() {
  StreamLimits limits;
  limits
      .cap("meta", StreamLimit{SMALL_STREAM_CEILING,
                               [](std::string_view head) {
                                 const auto count = meta_line_count(head);
                                 return count ? count->second + 1 : SMALL_STREAM_CEILING;
                               }})
      .cap_by("flags", "meta", [](std::string_view meta, const StoredLength&) {
        const auto count = meta_line_count(meta);
        return count ? count->first : SMALL_STREAM_CEILING;
      });
  return limits;
}

template <class Texts>
static std::string join_texts(const Texts& texts) {
  std::size_t total = 0;
  for (const auto& t : texts) total += t.size() + 1;
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += '\n';
    out.append(texts[i]);
  }
  return out;
}

std::string join_lf(const std::vector<std::string>& texts) { return join_texts(texts); }
std::string join_lf(const std::vector<std::string_view>& texts) { return join_texts(texts); }

void value_streams(const PathShredder& shredder, std::string& value_index, std::string& values) {
  std::size_t n = shredder.column_count();
  value_index.clear();
  values.clear();
  append_varint(value_index, n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += shredder.column_blob(i).size() + 1;
  values.reserve(total);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& blob = shredder.column_blob(i);
    append_varint(value_index, blob.size());
    if (i) values += '\0';
    values += blob;
  }
}

void put_shred_output(ShredBatch& batch, const PathShredder& shredder, bool trailing_nl,
                      std::optional<std::string> rules, StreamMap& streams, Stats& stats) {
  streams.set("meta", meta_stream(batch.lines, trailing_nl));
  streams.set("flags", std::move(batch.flags));
  streams.set("tape", std::move(batch.tape));
  streams.set("keyvocab", join_lf(shredder.key_list()));
  if (rules) streams.set("rules", std::move(*rules));
  std::string value_index, values;
  value_streams(shredder, value_index, values);
  streams.set("value_index", std::move(value_index));
  streams.set("values", std::move(values));
  streams.set("verbatim", join_lf(batch.verbatim));

  stats["lines"] = batch.lines;
  stats["structured"] = batch.structured;
  stats["verbatim"] = batch.lines - batch.structured;
  stats["columns"] = shredder.column_count();
  stats["keys"] = shredder.key_list().size();
}

}  // namespace qel::ndjson
