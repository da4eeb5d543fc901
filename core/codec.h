// The interface of every codec object the registry hands out.
//
// encode(input_path, max_lines) -> streams, statistics and the exact bytes that
// decode(streams) must give back. max_lines, where a codec reads lines (or a
// table's records), is a slice end: the first that many, 0 none, a count
// past the end all, a negative -N all but the last N. decode depends on the
// streams alone: a fresh object with default settings decodes what any other
// object encoded, and no state carries from one call to the next. Line-streamable codecs add
// encode_lines; queryable codecs add encode_streaming and block_backend. A
// capability a codec lacks raises MissingAttribute.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "core/stream_limits.h"
#include "core/stream_map.h"

namespace qel {

// The most bytes a decoder gives back from one set of streams, the same
// ceiling as the entropy back-ends': a few hostile bytes must not make a
// decoder expand without end.
inline constexpr std::uint64_t DECODE_OUTPUT_MAX = 17179869184ULL;  // 16 GiB

// Statistics for display: plain values in insertion order.
using Stats = nlohmann::ordered_json;

// Whether a delimited table's first record is its header, as the writer of
// the table knows it. Only what a user hands in needs the codec's guess: a
// program that wrote the table itself says what it wrote.
enum class TableHeader {
  Detect,       // a header when it is a line of text: no cell a number, some cell filled (the codec's header rule)
  FirstRecord,  // the header whatever it holds: the writer put the column names there
  None,         // data whatever it holds: the table has no header line
};

// A delimited table carried on from another container (a later segment of an
// appendable table, whose first line goes on where the one before ended):
// its rows are the records of the table's width, its first record is a row
// like any other, and its columns answer to the table's names (none when
// the table has none).
struct TableContinuation {
  std::uint64_t width = 0;
  std::optional<std::vector<std::string>> names;
};

// The settings make_codec hands to a codec's constructor; a setting the chosen
// domain does not take is ignored.
struct CodecSettings {
  std::optional<std::string> template_csv;    // ssh templates ("--templates")
  std::string delimiter = ",";                // delimited-table codecs
  // RFC 4180 quoted fields: on ("--quoted") or off; absent, qcolumnar
  // decides from the input (quote_choice.h), columnar does not read them.
  std::optional<bool> quote_aware;
  std::optional<std::int64_t> row_group;      // queryable codecs; absent = codec default
  bool bloom = false;                         // qcolumnar bloom filters
  std::string block_backend = "auto";         // queryable codecs: "auto" or "zstd"
  TableHeader header = TableHeader::Detect;   // qcolumnar: what its first record is
  std::optional<TableContinuation> continues;  // qcolumnar: the table it carries on (header then ignored)
};

struct EncodeResult {
  StreamMap streams;
  Stats stats = Stats::object();
  std::string original;  // the bytes decode must reproduce
};

struct LinesResult {
  StreamMap streams;
  Stats stats = Stats::object();
};

class Codec {
 public:
  virtual ~Codec() = default;

  virtual EncodeResult encode(const std::string& input_path,
                              std::optional<std::int64_t> max_lines = std::nullopt) = 0;
  virtual std::string decode(const StreamMap& streams) = 0;

  // Line streaming: `lines` hold one character per input byte, no newlines.
  virtual bool has_encode_lines() const { return false; }
  virtual LinesResult encode_lines(const std::vector<std::string>& /*lines*/, bool /*trailing_nl*/) {
    throw MissingAttribute("'" + class_name() + "' object has no attribute 'encode_lines'");
  }

  // Queryable codecs: one row group of column data in memory at a time.
  virtual bool has_encode_streaming() const { return false; }
  virtual EncodeResult encode_streaming(const std::string& /*input_path*/,
                                        std::optional<std::int64_t> /*row_group*/ = std::nullopt) {
    throw MissingAttribute("'" + class_name() + "' object has no attribute 'encode_streaming'");
  }

  // Streams that already hold compressed data and are packed as stored.
  virtual std::set<std::string> stored_streams() const { return {}; }

  // How far each small stream may expand when a container is read, checked
  // before the rest of the streams are decoded (see stream_limits.h).
  virtual StreamLimits stream_limits() const { return {}; }

  // Block compression of the queryable codecs: "auto" or "zstd".
  virtual bool has_block_backend() const { return false; }
  virtual void set_block_backend(const std::string& /*value*/) {}
  virtual std::string block_backend() const {
    throw MissingAttribute("'" + class_name() + "' object has no attribute 'block_backend'");
  }

  virtual std::string class_name() const = 0;
};

using CodecPtr = std::unique_ptr<Codec>;

}  // namespace qel
