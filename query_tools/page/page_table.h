// What a page shows: a table of text cells read from the input. A queryable
// container gives its rows; a source table (delimited text or NDJSON) is
// first made into a queryable container, which then also travels in the
// page as its archive; a bundle container gives one row per entry (name,
// size, codec and, for text entries, the text) and has no named columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::page {

// The most data a page holds (archive plus rows); a larger input is refused
// with QELError rather than making a page no browser can open.
inline constexpr std::uint64_t PAGE_DATA_LIMIT = std::uint64_t{256} << 20;

// Text of a bundle entry kept for searching, at most this much per entry.
inline constexpr std::size_t ENTRY_TEXT_LIMIT = std::size_t{1} << 20;

struct PageTable {
  std::string kind;                   // "table" or "bundle"
  std::vector<std::string> headers;   // what the page heads its columns with
  std::vector<std::string> named_columns;  // the container's column names (none for a bundle)
  // The rows as one JSON array text of arrays of texts or null (ASCII only,
  // non-UTF-8 bytes read as Latin-1).
  std::string rows_json;
  std::uint64_t row_count = 0;
  // Records of another width the table keeps, in no row of the page.
  std::uint64_t other_width_records = 0;
  std::string archive;                // the container the page carries
  std::string archive_name;           // its file name for a download
};

// Raises NotQueryable for input that is not tabular data (documents, logs,
// binary files, containers of non-queryable codecs), QELError for a damaged
// container or more data than PAGE_DATA_LIMIT, the file system's error for a
// missing input. A failure of the machine (OutOfMemory, std::bad_alloc, an
// OSError: no memory, descriptors or room, an I/O error) or a library the
// installation lacks (ModuleLoadFailure) is raised as it is, never as a
// damaged container. The input is looked at, then read whole (a source table
// twice): one that can be read only once (a pipe, a FIFO) is kept in a
// scratch file (ReplayableInput). Names and messages come from `input_name`
// when given (the path the user named, `input` being a copy of it).
PageTable read_page_table(const std::string& input, const std::optional<std::string>& input_name = std::nullopt);

}  // namespace qel::page
