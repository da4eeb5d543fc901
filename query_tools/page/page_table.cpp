// Reading the rows a page shows from a container, a bundle or a source file.
#include "query_tools/page/page_table.h"

#include <sstream>

#include "bundle/bundle_read.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "common/printed_forms.h"
#include "common/replayable_input.h"
#include "common/utf8.h"
#include "common/working_file.h"
#include "container/backends.h"
#include "container/compress.h"
#include "container/constants.h"
#include "container/decompress.h"
#include "container/detect_family.h"
#include "container/stream_table.h"
#include "readers/range_reader.h"

namespace qel::page {
namespace {

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void too_large(const std::string& input) {
  throw QELError(repr_text(base_name(input)) + " holds too much data for a page (the limit is " +
                 with_commas_u(PAGE_DATA_LIMIT) + " B)");
}

// Rows appended to one JSON array text, refusing to grow past the limit.
class RowsText {
 public:
  RowsText(const std::string& input, std::uint64_t budget) : input_(input), budget_(budget) { text_ = "["; }
  void add(const nlohmann::ordered_json& row) {
    if (count_) text_ += ",";
    text_ += json_text(row, JsonStyle::compact());
    ++count_;
    if (text_.size() > budget_) too_large(input_);
  }
  void add(const Row& row) {
    nlohmann::ordered_json cells = nlohmann::ordered_json::array();
    for (const Cell& c : row) cells.push_back(c ? nlohmann::ordered_json(*c) : nlohmann::ordered_json(nullptr));
    add(cells);
  }
  std::string finish() { return text_ + "]"; }
  std::uint64_t count() const { return count_; }

 private:
  std::string input_;
  std::uint64_t budget_;
  std::string text_;
  std::uint64_t count_ = 0;
};

PageTable read_queryable(const std::string& input, const std::string& container, const std::string& archive_name) {
  PageTable t;
  t.kind = "table";
  t.archive = read_file(container);
  if (t.archive.size() > PAGE_DATA_LIMIT) too_large(input);
  t.archive_name = archive_name;
  RangeReader reader(container);
  t.named_columns = reader.column_names().value_or(std::vector<std::string>{});
  for (std::uint64_t c = 0; c < reader.meta().ncols; ++c)
    t.headers.push_back(c < t.named_columns.size() ? t.named_columns[c] : "c" + std::to_string(c));
  RowsText rows(input, PAGE_DATA_LIMIT - t.archive.size());
  const QueryResult read = reader.scan({}, std::nullopt, [&](Row&& row) { rows.add(row); });
  t.other_width_records = read.stats.value("other_width_records", std::uint64_t{0});
  t.row_count = rows.count();
  t.rows_json = rows.finish();
  return t;
}

// A container that cannot be read to the end is rejected input, whatever
// part of it gave way (a cut table, a missing stream, a bad block). What
// the machine could not give the reading (memory, descriptors, room, a
// read the disk refused) or a library the installation lacks says nothing
// of the bytes: it goes on as it was raised, with its reason.
template <class Body>
auto reading_container(const std::string& input, Body body) {
  try {
    return body();
  } catch (const QELError&) {
    throw;
  } catch (const NotQueryable&) {
    throw;
  } catch (const ModuleLoadFailure&) {
    throw;
  } catch (const Error& e) {
    if (is_system_failure(e)) throw;
    throw QELError(repr_text(base_name(input)) + " is a damaged container (" + e.kind() + ": " + e.what() + ")");
  }
}

PageTable from_queryable(const std::string& input, const std::string& container, const std::string& archive_name) {
  return reading_container(input, [&] { return read_queryable(input, container, archive_name); });
}

// `input` names the bundle in messages, `path` is read.
PageTable read_bundle(const std::string& input, const std::string& path) {
  if (file_size(path) > PAGE_DATA_LIMIT) too_large(input);
  PageTable t;
  t.kind = "bundle";
  t.headers = {"name", "size", "codec", "text"};
  // The bundle tool's own reader: the same layout checks and bounds as
  // listing and extraction.
  const bundle::OpenedBundle opened = bundle::_open(path);
  t.archive = *opened.file;
  t.archive_name = base_name(input);
  const nlohmann::ordered_json& manifest = opened.manifest;
  RowsText rows(input, PAGE_DATA_LIMIT - t.archive.size());
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    const nlohmann::ordered_json& record = manifest[i];
    if (!record.is_object() || !record.contains("name") || !record["name"].is_string())
      throw QELError("bundle manifest record " + std::to_string(i) + " has no name");
    nlohmann::ordered_json text = nullptr;
    {
      // The entry's own container decoded (and checked) as decompress does.
      const CodedStream& inner = opened.entries[i];
      WorkingFile packed, plain;
      {
        FileWriter w = packed.writer();
        _backend_decompress_to(inner.payload, inner.backend, [&](std::string_view piece) { w.write(piece); });
        w.close();
      }
      std::ostringstream quiet;
      decompress(packed.path(), plain.path(), quiet);
      std::string head = read_file_head(plain.path(), ENTRY_TEXT_LIMIT);
      // A long text cut at the limit may end inside a character.
      for (int cut = 0; cut < 3 && head.size() == ENTRY_TEXT_LIMIT - cut && !is_valid_utf8(head); ++cut)
        head.pop_back();
      if (is_valid_utf8(head) && head.find('\0') == std::string::npos) text = head;
    }
    rows.add(nlohmann::ordered_json::array(
        {record["name"], record.value("size", nlohmann::ordered_json(nullptr)),
         record.value("codec", nlohmann::ordered_json(nullptr)), text}));
  }
  t.row_count = rows.count();
  t.rows_json = rows.finish();
  return t;
}

PageTable from_bundle(const std::string& input, const std::string& path) {
  return reading_container(input, [&] { return read_bundle(input, path); });
}

// A source file: delimited text or NDJSON becomes a queryable container.
// `input` names it, `path` is read.
PageTable from_source(const std::string& input, const std::string& path) {
  const FamilyGuess family = detect_family(path);
  std::string domain;
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  if (family.family == "table" && family.delimiter) {
    domain = "qcolumnar";
    o.delimiter = *family.delimiter;
  } else if (family.family == "ndjson") {
    domain = "qjson";
  } else {
    throw NotQueryable(repr_text(base_name(input)) + " is not tabular data (" + family.family +
                       "): a page searches the rows of a table, an NDJSON file or a queryable container");
  }
  if (file_size(path) > PAGE_DATA_LIMIT) too_large(input);
  WorkingFile container;
  std::ostringstream quiet;
  try {
    compress(domain, path, container.path(), o, quiet);
  } catch (const ExitRequest&) {
    throw RuntimeFailure("the page's archive of " + repr_text(base_name(input)) + " failed its verification");
  }
  std::string stem = base_name(input);
  if (const std::size_t dot = stem.find_last_of('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  return from_queryable(input, container.path(), stem + ".qel");
}

}  // namespace

PageTable read_page_table(const std::string& input, const std::optional<std::string>& input_name) {
  const ReplayableInput source(input);
  const std::string& path = source.path();
  const std::string& named = input_name.value_or(input);
  // What is read is a copy when the two differ: messages name the input.
  auto as_named = [&](const Error& e) { return with_path_renamed(e.what(), path, named); };
  try {
    const std::string head = read_file_head(path, 5);
    if (head.size() == 5 && head.compare(0, 4, MAGIC) == 0) {
      const int id = static_cast<unsigned char>(head[4]);
      if (id == BUNDLE_ID) return from_bundle(named, path);
      if (id == KIND_QCOLUMNAR || id == KIND_QJSON) return from_queryable(named, path, base_name(named));
    }
    if (head.size() >= 4 && (head.compare(0, 4, MAGIC) == 0 || head.compare(0, 4, MAGIC_STREAM) == 0))
      throw NotQueryable(repr_text(base_name(named)) +
                         " is a container of a codec that cannot be searched; a page needs a queryable (qcolumnar/"
                         "qjson) container, a bundle or a source table");
    return from_source(named, path);
  } catch (const QELError& e) {
    throw QELError(as_named(e));
  } catch (const NotQueryable& e) {
    throw NotQueryable(as_named(e));
  }
}

}  // namespace qel::page
