// qcolumnar: delimited tables in row groups of per-column compressed blocks
// with zone maps, queryable in place.
#pragma once

#include "core/codec.h"

namespace qel {

// Codec over delimited text whose settings are fixed at construction; the capability overrides
// below answer with constants, and the block backend name is the only state that can change after
// construction.
class QueryableColumnar : public Codec {
 public:
  explicit QueryableColumnar(std::string delimiter = ",", std::optional<std::int64_t> row_group = std::nullopt,
                             bool bloom = false, bool quote_aware = false);
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  bool has_encode_streaming() const override { return true; }
  std::set<std::string> stored_streams() const override { return {"blocks"}; }
  bool has_block_backend() const override { return true; }
  // Stores the name as given, with no check in this class; block_backend() hands back exactly this
  // string, which starts as "auto".
  void set_block_backend(const std::string& value) override { block_backend_ = value; }
  std::string block_backend() const override { return block_backend_; }
  std::string class_name() const override { return "QueryableColumnar"; }

 private:
  std::string delimiter_;
  std::optional<std::int64_t> row_group_;
  bool bloom_;
  bool quote_aware_;
  std::string block_backend_ = "auto";
};

}  // namespace qel
