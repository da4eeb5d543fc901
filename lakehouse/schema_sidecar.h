// The schema sidecar written beside a bridge container, and the container
// writer that puts it there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/table.h>
#include <nlohmann/json.hpp>

#include "container/output_target.h"
#include "lakehouse/parquet_bridge.h"

namespace qel {

// "<container path>.schema.json"
std::string sidecar_path(const std::string& qel_path);

// The container's embedded SHA-256 (of the bytes it decodes to) as 64 hex
// digits, read from its integrity trailer alone; absent without a trailer.
// A container that is no regular file (a FIFO) is an OSError at once, never
// waited on.
std::optional<std::string> container_digest(const std::string& qel_path);

// The sidecar's "check": the SHA-256 (hex) of the sidecar's line without
// its "check" member, followed by its container's embedded SHA-256 in hex.
// It ties the sidecar's every member to the container it describes.
std::string sidecar_check(const nlohmann::ordered_json& sidecar, const std::string& digest_hex);

// The sidecar's one ASCII line for `table` beside the container whose
// embedded SHA-256 is `digest_hex` and whose CSV is `text_bytes` long (see
// parquet_bridge.h; absent: the line has no "text_bytes", as older ones).
std::string sidecar_text(const arrow::Table& table, const std::vector<std::string>& cluster_by,
                         const std::string& digest_hex, std::optional<std::uint64_t> text_bytes = std::nullopt);

// What a sidecar vouches for: the columns' names and types, in order,
// whether the CSV's first line names them, and the row count.
struct SidecarSchema {
  std::vector<std::string> names;
  std::vector<std::shared_ptr<arrow::DataType>> types;
  bool header = false;
  std::uint64_t rows = 0;
  std::optional<std::uint64_t> text_bytes;  // the CSV's size, when the sidecar says it
};

// The sidecar of the container at `qel_path`, refused (QELError naming the
// fault) when there is none or it cannot vouch for its container: a member
// it is not written with, no columns, a type text the typed read does not restore or a time zone Arrow
// does not know, a "header" that is not true or false, no row count, a
// "cluster_by" naming no columns, a "text_bytes" that is no byte count, or a
// "check" that does not match the sidecar and its container's embedded
// SHA-256 (a sidecar without "check", written before it had one, is taken
// on its members alone). A sidecar that is not JSON is an InvalidValue, one
// without "columns" or a column without "name" or "type" a KeyLookup.
SidecarSchema vouched_schema(const std::string& qel_path);
// The same of a container opened once, read as OpenedContainer says.
SidecarSchema vouched_schema(const OpenedContainer& container);

// When write_table_container's sidecar takes its name. Either way it is
// written in full before the container takes its own (a full disk fails
// before any container stands).
enum class SidecarPlacement {
  // Right after the container (what parquet_bridge to writes).
  with_container,
  // Only through TableContainer::place_sidecar, once the caller has checked
  // the container against the sidecar's text: until then the container
  // stands without a sidecar, which no reader takes for a table (the
  // gateway serves the plain file beside it), so a container that fails its
  // check is never read as one. A sidecar already at its name (of no
  // container, or of the one replaced) is removed as soon as the container
  // has its name.
  once_checked,
};

// What write_table_container wrote: the container's size, its sidecar's
// path (empty when none was written) and line.
struct TableContainer {
  std::uint64_t bytes = 0;
  std::string sidecar;
  std::string sidecar_text;
  // With SidecarPlacement::once_checked: puts the sidecar under its name
  // (what stands there replaced), once. Errors of the write pass out (a full
  // disk); the container is the caller's to remove then. Dropped unplaced,
  // the sidecar leaves nothing behind.
  void place_sidecar();
  // The sidecar written in full, not yet under its name.
  std::unique_ptr<OutputTarget> unplaced_sidecar;
};

// The container and sidecar of a table already in memory: to_qel's work
// after reading the source (see parquet_bridge.h). A container written in
// place (standard output, a pipe, a FIFO, a device; see OutputTarget) gets no
// sidecar. The compress summary names the table `shown_name` (the source's
// file name), or "table CSV" when it is empty.
TableContainer write_table_container(std::shared_ptr<arrow::Table> table, const std::string& out,
                                     std::optional<std::int64_t> row_group, const std::vector<std::string>& cluster_by,
                                     ExistingContainer existing = ExistingContainer::Replace,
                                     const std::string& shown_name = "",
                                     SidecarPlacement placement = SidecarPlacement::with_container);

}  // namespace qel
