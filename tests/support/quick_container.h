// Test support: a table as the gateway serves it, a queryable container with
// its schema sidecar, made quickly (zstd at level 1, where tiering codes for
// size and checks what it made): for tests that need tables of a chosen size
// converted on request, and more names for one such table. For tests that
// link the Parquet bridge.
#pragma once

#include <arrow/api.h>
#include <arrow/csv/writer.h>
#include <arrow/io/file.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "container/compress.h"
#include "container/constants.h"
#include "container/sha256.h"
#include "lakehouse/schema_sidecar.h"
#include "readers/arrow_status.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {

// Writes `table` as the container `qel_path` and its sidecar beside it.
inline void write_quick_container(const arrow::Table& table, const std::string& qel_path) {
  TempFile csv(".csv");
  {
    auto options = arrow::csv::WriteOptions::Defaults();
    options.include_header = false;
    auto stream = arrow_value(arrow::io::FileOutputStream::Open(csv.path()));
    check_arrow(arrow::csv::WriteCSV(table, options, stream.get()));
    check_arrow(stream->Close());
  }
  CompressOptions options;
  options.preset = 1;
  options.backend = B_ZSTD;
  options.block_backend = "zstd";
  options.quote_aware = true;
  options.header = TableHeader::None;
  options.keep_queryable = true;
  options.quiet = true;
  compress("qcolumnar", csv.path(), qel_path, options);
  write_file_atomic(sidecar_path(qel_path), sidecar_text(table, {}, to_hex(sha256_of_file(csv.path()))));
}

// `count` names more for the table at `name` in `root` (hard links of its
// container and sidecar, "<prefix><k>.parquet" for k from 0): keys that each
// need a conversion of their own. Their URL paths ("/<prefix><k>.parquet").
inline std::vector<std::string> more_names_of(const ScratchDir& root, const std::string& name,
                                              const std::string& prefix, std::size_t count) {
  std::vector<std::string> targets;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string other = prefix + std::to_string(k) + ".parquet";
    for (const char* suffix : {".qel", ".qel.schema.json"})
      std::filesystem::create_hard_link(root.file(name + suffix), root.file(other + suffix));
    targets.push_back("/" + other);
  }
  return targets;
}

}  // namespace qel::testing_support
