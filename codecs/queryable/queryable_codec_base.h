// What the queryable codecs (qcolumnar, qjson, qjson2) share as codec
// objects: the row-group size and block back-end settings with their checks,
// and "blocks" packed stored since its blocks are compressed already.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/codec.h"
#include "codecs/queryable/block_codec.h"
#include "codecs/queryable/queryable_format.h"

namespace qel {

inline constexpr std::int64_t DEFAULT_ROW_GROUP = 65536;

// The row-group size to use: the default when absent; InvalidValue below 1.
std::uint64_t checked_row_group(std::optional<std::int64_t> row_group);

class QueryableCodecBase : public Codec {
 public:
  std::set<std::string> stored_streams() const override { return {"blocks"}; }
  // "meta", "index" and "bloom" within what the counts in "meta" allow.
  StreamLimits stream_limits() const override { return queryable_stream_limits(); }
  bool has_block_backend() const override { return true; }
  // "auto" or "zstd"; anything else is an InvalidValue.
  void set_block_backend(const std::string& value) override;
  std::string block_backend() const override { return block_backend_; }

 protected:
  explicit QueryableCodecBase(std::optional<std::int64_t> row_group);
  // The object's row-group size, or `override` when given (streaming).
  std::uint64_t row_group(std::optional<std::int64_t> override = std::nullopt) const;
  BlockBackend backend() const { return parse_block_backend(block_backend_); }

 private:
  std::optional<std::int64_t> row_group_;
  std::string block_backend_ = "auto";
};

}  // namespace qel
