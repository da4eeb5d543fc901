// Table file -> queryable container plus schema sidecar.
#include <arrow/compute/api.h>
#include <arrow/csv/writer.h>
#include <arrow/io/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/replayable_input.h"
#include "common/working_file.h"
#include "container/compress.h"
#include "container/output_target.h"
#include "container/sha256.h"
#include "lakehouse/arrow_compute.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/schema_sidecar.h"
#include "readers/arrow_status.h"

namespace qel {
namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + repr_text(names[i]);
  return out + "]";
}

std::shared_ptr<arrow::Table> clustered(const std::shared_ptr<arrow::Table>& table,
                                        const std::vector<std::string>& cluster_by) {
  std::vector<std::string> missing;
  for (const auto& name : cluster_by)
    if (table->schema()->GetFieldIndex(name) < 0 && table->schema()->GetAllFieldIndices(name).empty())
      missing.push_back(name);
  if (!missing.empty()) throw InvalidValue("cluster_by columns not in table: " + quoted_list(missing));
  ensure_arrow_compute();
  std::vector<arrow::compute::SortKey> keys;
  for (const auto& name : cluster_by)
    keys.emplace_back(name, arrow::compute::SortOrder::Ascending, arrow::compute::NullPlacement::AtEnd);
  arrow::compute::SortOptions options(keys);
  auto indices = arrow_value(arrow::compute::SortIndices(arrow::Datum(table), options));
  return arrow_value(arrow::compute::Take(arrow::Datum(table), arrow::Datum(indices))).table();
}

void write_table_csv(const arrow::Table& table, const std::string& path) {
  auto options = arrow::csv::WriteOptions::Defaults();
  options.include_header = false;
  auto stream = arrow_value(arrow::io::FileOutputStream::Open(path), path);
  check_arrow(arrow::csv::WriteCSV(table, options, stream.get()), path);
  check_arrow(stream->Close(), path);
}


void refuse_existing(const std::string& out) {
  struct stat st {};
  if (::lstat(out.c_str(), &st) == 0)
    throw FileExists(os_error_text(EEXIST, out) + " (an existing container is never replaced)", EEXIST);
}

}  // namespace

void TableContainer::place_sidecar() {
  if (!unplaced_sidecar) return;
  unplaced_sidecar->commit();
  unplaced_sidecar.reset();
}

TableContainer write_table_container(std::shared_ptr<arrow::Table> table, const std::string& out,
                                     std::optional<std::int64_t> row_group, const std::vector<std::string>& cluster_by,
                                     ExistingContainer existing, const std::string& shown_name,
                                     SidecarPlacement placement) {
  const bool refuse = existing == ExistingContainer::Refuse;
  if (refuse) refuse_existing(out);
  // A container written in place (standard output, a pipe, a device) has no
  // file beside it: /dev/stdout.schema.json would name nothing the container
  // can be found by.
  const bool with_sidecar = written_through_temporary(out);
  if (!cluster_by.empty()) table = clustered(table, cluster_by);
  TableContainer made_here;
  // The container needs its sidecar: the sidecar is written in full (a full
  // disk fails here) before the container is put under its name, and put
  // under its own name right after it (or once the caller has checked the
  // container), so neither stays without the other.
  std::unique_ptr<OutputTarget> sidecar;
  {
    WorkingFile csv;
    write_table_csv(*table, csv.path());
    if (with_sidecar) {
      // The container's trailer holds the digest of exactly this CSV.
      made_here.sidecar = sidecar_path(out);
      made_here.sidecar_text =
          sidecar_text(*table, cluster_by, to_hex(sha256_of_file(csv.path())), file_size(csv.path()));
      sidecar = std::make_unique<OutputTarget>(made_here.sidecar);
      sidecar->write(made_here.sidecar_text);
    }
    CompressOptions options;
    options.preset = 9;
    options.row_group = row_group;
    // Read as Arrow wrote it: every string in quotes, so a value holding the
    // delimiter, a quote or a line end stays one cell of its row; and no
    // header line, so the first row is a row whatever its values look like.
    options.quote_aware = true;
    options.header = TableHeader::None;
    options.keep_queryable = true;
    options.new_output_only = refuse;
    options.label = shown_name.empty() ? "table CSV" : shown_name;
    try {
      made_here.bytes = compress("qcolumnar", csv.path(), out, options);
    } catch (const FileExists&) {
      if (refuse) refuse_existing(out);  // the name was taken meanwhile: say why
      throw;
    }
  }
  if (!sidecar) return made_here;
  if (placement == SidecarPlacement::once_checked) {
    // A sidecar at its name describes no container that stands (the name
    // was free, or held the one replaced): gone, it cannot pass for this
    // one's before the check.
    remove_quietly(made_here.sidecar);
    made_here.unplaced_sidecar = std::move(sidecar);
    return made_here;
  }
  try {
    sidecar->commit();
  } catch (...) {
    remove_quietly(link_destination(out));
    throw;
  }
  return made_here;
}

bool container_holds_table_csv(const std::string& qel_path, const arrow::Table& table) {
  const std::optional<std::string> digest = container_digest(qel_path);
  if (!digest) return false;
  WorkingFile csv;
  write_table_csv(table, csv.path());
  return to_hex(sha256_of_file(csv.path())) == *digest;
}

ToQelResult to_qel(const std::string& src, const std::optional<std::string>& out,
                   std::optional<std::int64_t> row_group, const std::vector<std::string>& cluster_by,
                   ExistingContainer existing) {
  ToQelResult result;
  result.out = out ? *out : default_container_path(src);
  if (existing == ExistingContainer::Refuse) refuse_existing(result.out);
  // A table file is read by seeks (its footer first): a pipe is read once,
  // here, into a working file, judged by the name given.
  const ReplayableInput source(src);
  std::shared_ptr<arrow::Table> table = read_table(source.path(), source.given());
  const TableContainer made =
      write_table_container(table, result.out, row_group, cluster_by, existing, source.file_name());
  result.schema_path = made.sidecar;
  result.rows = table->num_rows();
  result.cols = table->num_columns();
  result.source_bytes = file_size(source.path());
  result.qel = made.bytes;
  result.ratio = result.qel ? static_cast<double>(result.source_bytes) / static_cast<double>(result.qel) : 0.0;
  return result;
}

}  // namespace qel
