// qjson: NDJSON lines as queryable columns in row groups.
#pragma once

#include "core/codec.h"

namespace qel {

class QueryableJSON : public Codec {
 public:
  explicit QueryableJSON(std::optional<std::int64_t> row_group = std::nullopt);
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  bool has_encode_streaming() const override { return true; }
  std::set<std::string> stored_streams() const override { return {"blocks"}; }
  bool has_block_backend() const override { return true; }
  void set_block_backend(const std::string& value) override { block_backend_ = value; }
  std::string block_backend() const override { return block_backend_; }
  std::string class_name() const override { return "QueryableJSON"; }

 private:
  std::optional<std::int64_t> row_group_;
  std::string block_backend_ = "auto";
};

}  // namespace qel
