// The Parquet/ORC bridge: a table file becomes a queryable qcolumnar
// container plus a schema sidecar, and a container becomes its value-exact
// table CSV or a typed Arrow table again.
//
// The container holds the table's deterministic CSV rendering (Arrow's CSV
// writer, no header line, strings always quoted, nulls as empty fields), so
// it reproduces the table's values, not the bytes of the Parquet or ORC file.
// The sidecar, "<container>.schema.json", is one ASCII line:
//   {"columns": [{"name": "a", "type": "int64"}, ...], "rows": 3,
//    "text_bytes": 42, "header": false, "cluster_by": null,
//    "check": "<64 hex digits>"}
// with each column's Arrow type as Arrow writes it, "text_bytes" the size of
// the CSV the container holds, and "check" the SHA-256 of the line without
// it followed by the container's embedded SHA-256 in hex (sidecars written
// before they had "check" or "text_bytes" are read on their members).
//
// The typed form returns only the table the sidecar vouches for: a
// container without a sidecar, or with one that does not fit it, is refused
// (see schema_sidecar.h). What it loses (Arrow's default CSV options): a
// null text reads back as an empty text; a float NaN, written "nan", as a
// null. Callers that must not lose anything compare from_qel_table's result
// with the source table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/io/interfaces.h>
#include <arrow/memory_pool.h>
#include <arrow/table.h>
#include <arrow/type.h>
#include <nlohmann/json.hpp>

namespace qel {

// The whole table of a Parquet file, or of an ORC file when the extension of
// `named` (the path itself when empty), lower-cased, is ".orc": a copy of a
// pipe read at `path` is judged by the name the user gave. Arrow's errors as
// qel error kinds (an unreadable file is an OSError, a malformed one an
// InvalidValue).
std::shared_ptr<arrow::Table> read_table(const std::string& path, const std::string& named = "");
// The same of the open file `fd`, read at offsets through a descriptor of
// its own (the caller's stays open, its offset untouched), so that nothing
// put at the file's name meanwhile is read; judged and named in errors by
// `named`.
std::shared_ptr<arrow::Table> read_open_table(int fd, const std::string& named);

// Writes `table` as Parquet to `out` with Arrow's default writer settings
// and the table's Arrow schema stored in the file, so that readers get back
// the names and types the table has (large_string, date64, second-unit
// timestamps), not only what Parquet's own types say. Arrow's errors as qel
// error kinds (a Parquet failure is an InvalidValue; a failed write names
// `path`, the file `out` goes to, when given). The writer's buffers come
// from `pool`.
void write_parquet(const arrow::Table& table, const std::shared_ptr<arrow::io::OutputStream>& out,
                   arrow::MemoryPool* pool = arrow::default_memory_pool(), const std::string& path = "");

// `path` without its extension, then ".qel" (t.parquet -> t.qel, dir/t ->
// dir/t.qel). An extension starts at the final component's last "." that
// is not one of its leading dots.
std::string default_container_path(const std::string& path);

struct ToQelResult {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t qel = 0;
  double ratio = 0.0;  // source_bytes / qel; 0 when qel is 0
  std::string out;
  std::string schema_path;  // empty when no sidecar was written
};

// What becomes of a container already at the output path. The bridge's own
// "to" replaces it: the user named that path. Tiering refuses it: the
// container may be the only copy of data whose source was removed when it
// was tiered, and nothing may be written over it.
enum class ExistingContainer { Replace, Refuse };

// Reads `src`, sorts it stably by `cluster_by` (ascending, nulls last; an
// empty list is no sort), compresses its CSV with the qcolumnar codec kept
// queryable (xz preset 9, `row_group` or the codec's default) to `out`
// (default_container_path(src) when absent) and writes the sidecar beside
// it; a container written in place (standard output, a pipe, a FIFO, a
// device), having nothing beside it, gets none. The sidecar is written in
// full before the container takes its name and takes its own right after,
// so a failure (a full disk) leaves neither under its final name. A source
// that can be read only once (a pipe, a FIFO) is first read into a scratch
// file (ReplayableInput). Not quiet: the pipeline prints its summary on
// standard output, its first line naming the temporary ".parqcsv" file,
// which is removed on every path. A cluster_by name the table lacks fails
// with InvalidValue "cluster_by columns not in table: ['x', 'x']" before any
// file is made; the verification gate's ExitRequest passes through with no
// sidecar written.
// With ExistingContainer::Refuse, a file already at `out` (or one that takes
// the name meanwhile) is never replaced: FileExists "[Errno 17] File exists:
// '<out>' (an existing container is never replaced)" before the source is
// read, and nothing written; a sidecar beside no container is written over.
ToQelResult to_qel(const std::string& src, const std::optional<std::string>& out = std::nullopt,
                   std::optional<std::int64_t> row_group = std::nullopt,
                   const std::vector<std::string>& cluster_by = {},
                   ExistingContainer existing = ExistingContainer::Replace);

// Whether the container at `qel_path` encodes exactly the table CSV that
// to_qel writes for `table` unsorted: its embedded SHA-256 (its trailer)
// against the digest of that CSV. Such a container holds no data the table
// does not, whatever state its sidecar is in.
bool container_holds_table_csv(const std::string& qel_path, const arrow::Table& table);

// The sidecar as JSON, or absent when "<qel_path>.schema.json" does not
// exist. At most its first 1,048,576 characters are parsed. Invalid UTF-8
// is a TextDecodingError, invalid JSON an InvalidValue; a sidecar that is no
// regular file (a FIFO) is a QELError at once, never waited on.
std::optional<nlohmann::ordered_json> load_schema(const std::string& qel_path);

// The most bytes of a sidecar that are read: 1,048,576 characters of at most
// four bytes each.
inline constexpr std::size_t MAX_SIDECAR_BYTES = std::size_t{4} << 20;

// A sidecar's bytes (its first MAX_SIDECAR_BYTES or fewer) as load_schema
// parses them; `path` is the sidecar's name in messages.
nlohmann::ordered_json parse_schema(const std::string& bytes, const std::string& path);

// A container and its sidecar opened once, as a server reads them. Every
// read of the container goes through `fd`, its open descriptor (never a
// path, not even its /proc/self/fd link: /proc may be missing), so nothing
// put in its place meanwhile (a FIFO, say) is read or waited on; `sidecar`
// is the sidecar's first MAX_SIDECAR_BYTES read through its own descriptor
// (absent: there was none). Messages name `path` and its sidecar.
struct OpenedContainer {
  std::string path;
  int fd;
  std::optional<std::string> sidecar;
  // Called, when set, with the size of the container's CSV once it is
  // decoded, before the table is read from it (whatever it throws passes).
  std::function<void(std::uint64_t)> decoded = {};
};

// The Arrow type of a sidecar type text (int8 ... uint64, float, double,
// halffloat, string, large_string, bool, date32[day], date64[ms], and
// timestamp[UNIT] or timestamp[UNIT, tz=ZONE] with UNIT s, ms, us or ns,
// keeping the zone), or nullptr for any other text. Exact, case-sensitive.
std::shared_ptr<arrow::DataType> type_from_str(const std::string& text);

// `qel_path` followed by ".csv": where from_qel_csv writes without `out`.
std::string default_csv_path(const std::string& qel_path);

// Decompresses the container to its table CSV at `out` (default:
// default_csv_path(qel_path)) and returns that path. Prints decompress's lines.
std::string from_qel_csv(const std::string& qel_path, const std::optional<std::string>& out = std::nullopt);

// Decompresses the container and reads its CSV back as an Arrow table with
// the sidecar's names and types, refusing (QELError) a container whose
// sidecar is missing or does not fit it (schema_sidecar.h, vouched_schema)
// and a CSV of other columns or another row count than the sidecar says. Without `out` the CSV goes to a temporary
// ".qelcsv" file that is gone when the call returns, on every path; with
// `out` it is written there and left in place. Prints decompress's lines.
// The table's buffers come from `pool`.
std::shared_ptr<arrow::Table> from_qel_table(const std::string& qel_path,
                                             const std::optional<std::string>& out = std::nullopt,
                                             arrow::MemoryPool* pool = arrow::default_memory_pool());
// The same of a container opened once (OpenedContainer), its CSV in a
// temporary file; or, where no such file can be made or written whole (a
// full, read-only or missing temporary folder, a file-size limit), in
// memory when it takes at most `text_in_memory` bytes. Past that (or with
// 0), the working file's failure (an OSError) propagates.
std::shared_ptr<arrow::Table> from_qel_table(const OpenedContainer& container,
                                             arrow::MemoryPool* pool = arrow::default_memory_pool(),
                                             std::uint64_t text_in_memory = 0);

// Whether two tables hold the same values: same row count, same column
// names and types in the same order, equal values, with schema metadata and
// field nullability not compared (a required Parquet column reads back
// nullable) and chunk layouts free to differ.
bool same_table_values(const arrow::Table& a, const arrow::Table& b);

}  // namespace qel
