// qel_page: the page builder of `qel page` and of the web application's page
// export. It writes one self-contained HTML page that lets a person search
// the rows of a queryable container, of a source table (delimited text or
// NDJSON) or the entries of a bundle, offline, in any browser.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::page {

// Writes the page for `input` to `output` (replacing it; nothing is left
// behind on failure) and returns {"html_bytes", "archive_bytes", "name",
// "cols"}: the page's size, the size of the archive inside it, the input's
// file name, and the container's column names (empty for a bundle).
// Errors: NotQueryable for input that is not tabular data; QELError for a
// damaged container or one too large for a page; RuntimeFailure when the page
// cannot be written (the OSError it comes from nested in it:
// std::throw_with_nested); the file system's error for a missing input; a
// failure of the machine while reading (OutOfMemory, std::bad_alloc, an
// OSError) as it was raised, never as a damaged container.
// `input_name`, when given, is the path the user named, `input` being a copy
// of it: the title, the names and the messages come from it. An input that
// can be read only once (a pipe, a FIFO) is read once (read_page_table).
nlohmann::ordered_json build_page(const std::string& input, const std::string& output,
                                  const std::optional<std::string>& title = std::nullopt,
                                  const std::optional<std::string>& subtitle = std::nullopt,
                                  const std::optional<std::string>& input_name = std::nullopt);

}  // namespace qel::page
