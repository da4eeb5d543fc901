// The schema sidecar written beside a bridge container, and the container
// writer that puts it there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/table.h>

namespace qel {

// "<container path>.schema.json"
std::string sidecar_path(const std::string& qel_path);

// The sidecar's one ASCII line for `table` (see parquet_bridge.h).
std::string sidecar_text(const arrow::Table& table, const std::vector<std::string>& cluster_by);

// The container and sidecar of a table already in memory: to_qel's work
// after reading the source (see parquet_bridge.h).
void write_table_container(std::shared_ptr<arrow::Table> table, const std::string& out,
                           std::optional<std::int64_t> row_group, const std::vector<std::string>& cluster_by);

}  // namespace qel
