// The shared per-line loop and stream layout of the NDJSON shredders.
#include "codecs/json/shred_layout.h"

#include <memory>
#include <optional>
#include <utility>

#include "codecs/json/shred_reach.h"
#include "common/errors.h"
#include "core/varint.h"

namespace qel::ndjson {

// One reader serves every line. Its container sizes are read right after is_compact_object, before
// the next line. Flags are reserved on top of any lines the batch already holds.
void shred_lines(const std::vector<std::string_view>& lines, PathShredder& shredder, ShredBatch& batch) {
  CompactLineReader reader;
  batch.flags.reserve(batch.flags.size() + lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool compact;
    try {
      compact = reader.is_compact_object(lines[i]);
    } catch (const QELError& e) {
      // Only reader errors are rewrapped, numbered from 1 within this call's lines.
      throw QELError("line " + std::to_string(i + 1) + ": " + e.what());
    }
    ++batch.lines;
    if (compact) {
      shredder.emit_line(lines[i], reader.container_sizes(), batch.tape);
      batch.flags += '\x01';
      ++batch.structured;
    } else {
      batch.flags += '\x00';
      // Verbatim lines are stored as views, so the caller's text must outlive the batch until
      // put_shred_output joins them.
      batch.verbatim.push_back(lines[i]);
    }
  }
}

// Three lines ending with LF give the varint of 3, then 0x01.
std::string meta_stream(std::uint64_t lines, bool trailing_nl) {
  std::string out;
  append_varint(out, lines);
  out += trailing_nl ? '\x01' : '\x00';
  return out;
}

namespace {

// The line count that opens "meta"; absent when it is cut short or damaged,
// which the decoder reports itself.
std::optional<std::uint64_t> meta_line_count(const std::string* meta) {
  // With no line count, the "flags" limit falls back to a default StreamLimit.
  if (!meta) return std::nullopt;
  try {
    return decode_varint(*meta, 0).first;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// "meta" as the decoder reads it: the line count and the final-newline byte.
class MetaFields : public ReachWalk {
  // The count and the final-newline byte make up a single step.
  void walk(Cursor& cursor) override {
    cursor.varint();
    cursor.byte();
    cursor.end_step();
  }
};

// Where the blobs of "values" end: each blob length, with one separator
// between blobs; absent when "value_index" cannot be read whole.
std::optional<std::uint64_t> values_end(const std::string* value_index) {
  // A count of 3 with lengths 4, 0 and 2 gives 2 separators plus 6 bytes, so 8, which matches
  // value_streams. A count of 0 gives 0. The 128-bit sum cannot wrap and is clamped to UINT64_MAX.
  if (!value_index) return std::nullopt;
  try {
    auto [count, position] = decode_varint(*value_index, 0);
    unsigned __int128 end = count > 0 ? count - 1 : 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      auto [length, next] = decode_varint(*value_index, position);
      position = next;
      end += length;
    }
    return end > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(end);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A data stream read as far as `reach` says; read whole when its sources
// are missing (the decoder then reports that).
StreamLimit data_read_to(ReachOf reach) { return StreamLimit{DATA_STREAM_CEILING, nullptr, std::move(reach)}; }

}  // namespace

// "flags" depends on "meta", "tape" and "verbatim" on "flags", and "values" on "value_index".
// "value_index" and "rules" need no other stream.
StreamLimits shred_stream_limits(bool derived_tokens) {
  using Sources = std::vector<const std::string*>;
  StreamLimits limits;
  limits.cap("meta", StreamLimit{SMALL_STREAM_CEILING, nullptr, [] { return std::make_unique<MetaFields>(); }})
      .limit_by("flags", {"meta"},
                [](const Sources& meta, const StoredLength&) {
                  const std::optional<std::uint64_t> lines = meta_line_count(meta[0]);
                  return lines ? read_first_bytes(*lines) : StreamLimit{};
                })
      .limit_by("tape", {"flags"},
                [derived_tokens](const Sources& flags, const StoredLength&) {
                  // Without flags the tape is read up to the data ceiling.
                  if (!flags[0]) return StreamLimit{DATA_STREAM_CEILING};
                  return data_read_to(reach_tape(count_line_kinds(*flags[0]).other, derived_tokens));
                })
      .limit_by("verbatim", {"flags"},
                [](const Sources& flags, const StoredLength&) {
                  if (!flags[0]) return StreamLimit{DATA_STREAM_CEILING};
                  return data_read_to(reach_texts(count_line_kinds(*flags[0]).verbatim));
                })
      .limit_by("value_index", {},
                [](const Sources&, const StoredLength&) { return data_read_to(reach_counted_varints()); })
      .limit_by("values", {"value_index"}, [](const Sources& value_index, const StoredLength&) {
        const std::optional<std::uint64_t> end = values_end(value_index[0]);
        return end ? data_read_to(reach_bytes(*end)) : StreamLimit{DATA_STREAM_CEILING};
      });
  // Only the derive codec writes "rules", so only it gets a limit for that stream.
  if (derived_tokens)
    limits.limit_by("rules", {}, [](const Sources&, const StoredLength&) { return data_read_to(reach_rules()); });
  return limits;
}

template <class Texts>
static std::string join_texts(const Texts& texts) {
  // Reserving one extra byte per text covers the separators. An empty list and a list of one empty
  // text both give "".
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
  // The column count comes first, so values_end can work out how far "values" reaches.
  append_varint(value_index, n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += shredder.column_blob(i).size() + 1;
  values.reserve(total);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& blob = shredder.column_blob(i);
    append_varint(value_index, blob.size());
    // Blobs are separated by 0x00 rather than LF, because LF already separates leaves inside a
    // blob.
    if (i) values += '\0';
    values += blob;
  }
}

void put_shred_output(ShredBatch& batch, const PathShredder& shredder, bool trailing_nl,
                      std::optional<std::string> rules, StreamMap& streams, Stats& stats) {
  // The order of these calls is the order the streams are stored in. The batch's flags and tape
  // are moved out.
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
  // Every line that is not shredded is kept verbatim, so this count is the difference.
  stats["verbatim"] = batch.lines - batch.structured;
  stats["columns"] = shredder.column_count();
  stats["keys"] = shredder.key_list().size();
}

}  // namespace qel::ndjson
