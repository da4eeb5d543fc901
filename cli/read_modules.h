// The entry points of the modules that the sql, arrow and page subcommands
// load by name when they run: "qel_sql", "qel_arrow" and "qel_page". Each
// entry is exported unmangled under the symbol named beside its type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/reader_module.h"
#include "codecs/queryable/query_engine.h"

namespace qel::cli {

// qel_sql, "qel_sql_run": runs `query` on the container at `path`; fills the
// rows and stats, and the reader whose column_names() names the columns.
// Raises NotQueryable for a file that is not a queryable container.
using SqlRunFn = void(const std::string& path, const std::string& query, QueryResult& result,
                      std::unique_ptr<QueryReader>& reader);

// qel_sql, "qel_sql_main": takes ["qel_sql", path, query], prints its own
// output; its result is not used.
using SqlMainFn = int(const std::vector<std::string>& argv);

// qel_arrow, "qel_arrow_write_ipc" and "qel_arrow_write_feather": write the
// container at `input` to `output`; return the number of bytes written.
using ArrowWriteFn = std::int64_t(const std::string& input, const std::string& output);

// qel_page, "qel_page_build": writes the self-contained page of `input` (a
// source file or a container) to `output`; fills `result` with at least
// "html_bytes" (integer) and "cols" (list of the named columns). A refusal
// to read the input as data is NotQueryable, other failures RuntimeFailure.
using PageBuildFn = void(const std::string& input, const std::string& output, const std::optional<std::string>& title,
                         const std::optional<std::string>& subtitle, nlohmann::ordered_json& result);

}  // namespace qel::cli
