// Test support: a table as the gateway serves it, a queryable container with
// its schema sidecar, made quickly (zstd at level 1, where tiering codes for
// size and checks what it made): for tests that need tables of a chosen size
// converted on request. For tests that link the Parquet bridge.
#pragma once

#include <arrow/api.h>
#include <arrow/csv/writer.h>
#include <arrow/io/file.h>

#include <string>

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "container/compress.h"
#include "container/constants.h"
#include "container/sha256.h"
#include "lakehouse/schema_sidecar.h"
#include "readers/arrow_status.h"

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

}  // namespace qel::testing_support
