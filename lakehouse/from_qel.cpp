// Container -> table CSV, or -> typed Arrow table through the sidecar.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <thread>

#include <arrow/compute/cast.h>
#include <arrow/csv/options.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>

#include "common/address_space.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/saturating.h"
#include "common/working_file.h"
#include "container/decompress.h"
#include "lakehouse/arrow_compute.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/raising_memory_pool.h"
#include "lakehouse/schema_sidecar.h"
#include "lakehouse/serial_csv_read.h"
#include "lakehouse/typed_read_memory.h"
#include "readers/arrow_status.h"

namespace qel {
namespace {

// Room the process keeps beyond what the typed read itself may map: for
// the rest of the process (its other threads, other requests of a server,
// what the caller does with the table next).
constexpr std::uint64_t kRoomBesideTheRead = 32ull << 20;

// The CSV (`input`, `text` bytes; `csv_path` its file when it has one, for
// messages) read with the sidecar's names and types, then held to what the
// sidecar says: another size of text, a column of another name or type, or
// another row count, is a container the sidecar does not describe.
std::shared_ptr<arrow::Table> read_typed_csv(const std::shared_ptr<arrow::io::InputStream>& input, std::uint64_t text,
                                             const std::string& csv_path, const SidecarSchema& schema,
                                             const std::string& qel_path, arrow::MemoryPool* pool) {
  const std::string sidecar = qel_path + ".schema.json";
  if (schema.text_bytes && text != *schema.text_bytes)
    throw QELError("schema sidecar " + sidecar + " does not fit its container: it says " +
                   std::to_string(*schema.text_bytes) + " bytes of text, the container holds " + std::to_string(text));
  auto read_options = arrow::csv::ReadOptions::Defaults();
  auto parse_options = arrow::csv::ParseOptions::Defaults();
  // Arrow skips empty lines by default, but in the CSV of a one-column table
  // an empty line is a row (a null or empty value): keep it, or rows vanish.
  // With two or more columns no row is ever an empty line.
  parse_options.ignore_empty_lines = false;
  auto convert_options = arrow::csv::ConvertOptions::Defaults();
  if (!schema.header) read_options.column_names = schema.names;
  // Arrow's CSV reader has no half-float conversion: such columns are read
  // as 32-bit floats (every half-float value and its text are exact there)
  // and cast afterwards.
  for (std::size_t i = 0; i < schema.names.size(); ++i)
    convert_options.column_types[schema.names[i]] =
        schema.types[i]->id() == arrow::Type::HALF_FLOAT ? arrow::float32() : schema.types[i];
  // Arrow's CSV reader ends the process, rather than failing, where some of
  // its allocations find no memory: one that fails on a thread of Arrow's
  // own, or a parser's buffer that is taken or shrunk without a look at the
  // status. It is read here on this thread alone, through a pool that
  // raises instead (an exception that unwinds to the caller, never a status
  // Arrow ends the process on), so that whatever fails is this read's
  // failure; and under a memory limit it starts only once its room is
  // claimed (by the sidecar's rows and types, the text's size), so that it
  // fails at once rather than mid-way, and two reads side by side cannot
  // count on the same room.
  const std::uint64_t peak = typed_read_peak_bytes(schema.types, schema.rows, text);
  const AddressSpaceClaim room(saturating_sum(peak, kRoomBesideTheRead), "read the table's text");
  arrow::MemoryPool* const raising = raising_memory_pool(pool);
  std::shared_ptr<arrow::Table> table =
      read_csv_serially(input, read_options, parse_options, convert_options, raising, csv_path);
  for (int i = 0; i < table->num_columns(); ++i) {
    if (static_cast<std::size_t>(i) >= schema.types.size() ||
        schema.types[static_cast<std::size_t>(i)]->id() != arrow::Type::HALF_FLOAT)
      continue;
    ensure_arrow_compute();
    arrow::compute::ExecContext context(raising);
    context.set_use_threads(false);
    auto cast = arrow_value(arrow::compute::Cast(arrow::Datum(table->column(i)), arrow::float16(),
                                                 arrow::compute::CastOptions::Safe(), &context));
    table = arrow_value(table->SetColumn(i, arrow::field(table->field(i)->name(), arrow::float16()), cast.chunked_array()));
  }
  if (static_cast<std::size_t>(table->num_columns()) != schema.names.size())
    throw QELError("schema sidecar " + sidecar + " does not fit its container: it names " +
                   std::to_string(schema.names.size()) + " columns, the container holds " +
                   std::to_string(table->num_columns()));
  for (std::size_t i = 0; i < schema.names.size(); ++i) {
    const auto& field = table->field(static_cast<int>(i));
    if (field->name() != schema.names[i] || !field->type()->Equals(*schema.types[i]))
      throw QELError("schema sidecar " + sidecar + " does not fit its container: column " + std::to_string(i + 1) +
                     " reads back as " + repr_text(field->name()) + " " + field->type()->ToString() +
                     ", the sidecar says " + repr_text(schema.names[i]) + " " + schema.types[i]->ToString());
  }
  if (static_cast<std::uint64_t>(table->num_rows()) != schema.rows)
    throw QELError("schema sidecar " + sidecar + " does not fit its container: it says " +
                   std::to_string(schema.rows) + " rows, the container holds " + std::to_string(table->num_rows()));
  return table;
}

std::shared_ptr<arrow::Table> read_typed_csv(const std::string& csv_path, const SidecarSchema& schema,
                                             const std::string& qel_path, arrow::MemoryPool* pool) {
  return read_typed_csv(arrow_value(arrow::io::ReadableFile::Open(csv_path, raising_memory_pool(pool)), csv_path),
                        file_size(csv_path), csv_path, schema, qel_path, pool);
}

// Whether a working file's failure says the temporary folder cannot hold
// the text (`made`: the file could not even be made there), rather than the
// process lacking descriptors or memory.
bool no_room_for_text(const OSError& e, bool made) {
  switch (e.errno_value()) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return true;
    case EMFILE:
    case ENFILE:
    case ENOMEM: return false;
    default: return made;  // a missing, read-only or closed folder; a write's other failures are no lack of room
  }
}

// The text `decompress` writes for the open container, taken from a pipe
// as it is written, or nothing when it passes `limit` bytes (the rest is
// still read, so the writer never finds the pipe closed).
std::optional<std::string> decoded_in_memory(const OpenedContainer& container, std::uint64_t limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) raise_os_error(errno, "");
  std::string text;
  bool passed = false;
  std::thread reader([&] {
    char piece[65536];
    for (;;) {
      const ssize_t n = ::read(ends[0], piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (passed) continue;
      try {
        if (text.size() + static_cast<std::size_t>(n) > limit) throw std::bad_alloc();
        text.append(piece, static_cast<std::size_t>(n));
      } catch (const std::bad_alloc&) {
        passed = true;
        std::string().swap(text);
      }
    }
  });
  const auto finish = [&] {
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
  };
  try {
    // Written through the pipe's descriptor itself: no /proc link, which is
    // not there where /proc is not mounted.
    decompress_open(container.fd, container.path, ends[1], "the table's text in memory");
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (passed) return std::nullopt;
  return text;
}

}  // namespace

bool same_table_values(const arrow::Table& a, const arrow::Table& b) {
  if (a.num_rows() != b.num_rows() || a.num_columns() != b.num_columns()) return false;
  for (int i = 0; i < a.num_columns(); ++i) {
    if (a.field(i)->name() != b.field(i)->name() || !a.field(i)->type()->Equals(*b.field(i)->type())) return false;
    if (!a.column(i)->Equals(*b.column(i))) return false;
  }
  return true;
}

std::string default_csv_path(const std::string& qel_path) { return qel_path + ".csv"; }

std::string from_qel_csv(const std::string& qel_path, const std::optional<std::string>& out) {
  const std::string path = out ? *out : default_csv_path(qel_path);
  decompress(qel_path, path);
  return path;
}

std::shared_ptr<arrow::Table> from_qel_table(const std::string& qel_path, const std::optional<std::string>& out,
                                             arrow::MemoryPool* pool) {
  // The sidecar is judged first: without one that vouches for the
  // container, nothing is decoded.
  const SidecarSchema schema = vouched_schema(qel_path);
  std::optional<WorkingFile> temporary;
  if (!out) temporary.emplace();
  const std::string path = out ? *out : temporary->path();
  decompress(qel_path, path);
  return read_typed_csv(path, schema, qel_path, pool);
}

std::shared_ptr<arrow::Table> from_qel_table(const OpenedContainer& container, arrow::MemoryPool* pool,
                                             std::uint64_t text_in_memory) {
  const SidecarSchema schema = vouched_schema(container);
  // Why no working file holds the text, when none can.
  std::exception_ptr no_room;
  std::optional<WorkingFile> csv;
  try {
    csv.emplace();
  } catch (const OSError& e) {
    if (!no_room_for_text(e, true)) throw;
    no_room = std::current_exception();
  }
  if (csv) {
    try {
      decompress_open(container.fd, container.path, csv->path());
      if (container.decoded) container.decoded(file_size(csv->path()));
      return read_typed_csv(csv->path(), schema, container.path, pool);
    } catch (const OSError& e) {
      if (!no_room_for_text(e, false)) throw;
      no_room = std::current_exception();
    }
    csv.reset();
  }
  // The text in memory instead, within what the caller may hold.
  if (text_in_memory == 0 || (schema.text_bytes && *schema.text_bytes > text_in_memory))
    std::rethrow_exception(no_room);
  std::optional<std::string> text;
  try {
    text = decoded_in_memory(container, text_in_memory);
  } catch (const OSError&) {
    std::rethrow_exception(no_room);  // no pipe either: the first failure says why
  }
  if (!text) std::rethrow_exception(no_room);
  const std::uint64_t size = text->size();
  if (container.decoded) container.decoded(size);
  const std::shared_ptr<arrow::Buffer> buffer = arrow::Buffer::FromString(std::move(*text));
  return read_typed_csv(std::make_shared<arrow::io::BufferReader>(buffer), size, "", schema, container.path, pool);
}

}  // namespace qel
