// Every module the programs load by name at run time, the C symbols each one
// exports and the type of each symbol: the one place both sides of a call by
// name agree on. Module file names (lib<module>.so) and symbol names are
// fixed: installed trees and the engines built apart from this tree find
// each other by them.
//
// A module defines its entries in one file, <module>_exports.cpp, with
// QEL_MODULE_ENTRY (common/module_loader.h); the declarations at the end of
// this header give each symbol its type, so a definition that strays from it
// does not compile.
// The entries are C++ functions with C names: modules are built with the same
// toolchain, so qel's error kinds raised inside reach the caller unchanged.
//
// The types live at the container layer because the lowest caller
// (decompress of a bundle, the codec registry) is here and every type they
// need (codecs, the query reader) sits at or below it. The one exception is
// the codec modules' entry, declared in core/codec_module.h: the codecs that
// define it sit below container/, and it needs nothing above core/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/queryable/query_engine.h"
#include "common/module_loader.h"
#include "container/query_reader.h"
#include "core/codec_module.h"

namespace qel {

// ---- Command-line entries: the words after the subcommand, the status back.
// The optional engines (cli/engines.cpp lists them), the vault ("qel_vault"), the
// optimizer ("qel_optimize") and the migration tool ("qel_migrate") export one
// of the two; which one is fixed per module.
inline constexpr const char* MODULE_CLI_SYMBOL = "qel_module_cli";
inline constexpr const char* MODULE_MAIN_SYMBOL = "qel_module_main";
using ModuleEntryFn = int(int count, const char* const* words);

// ---- Codec modules: "qjson2_codec", "dicom_codec", "embed_codec", each
// exporting MODULE_MAKE_CODEC_SYMBOL (core/codec_module.h).

// ---- The bundle tool, "qel_bundle": reached by decompress of a bundle
// container (codec id 12) and by `qel bundle`.
inline constexpr const char* BUNDLE_MODULE = "qel_bundle";
// Extracts the bundle at `path` into the folder `outdir` (created with its
// parents when missing). `entry` names the one entry to extract, or is null
// for all; `quiet` silences the tool's own lines. The paths written, in
// manifest order, are appended to `written`.
inline constexpr const char* BUNDLE_EXTRACT_SYMBOL = "qel_bundle_extract";
using BundleExtractFn = void(const char* path, const char* outdir, const char* entry, bool quiet,
                             std::vector<std::string>* written);
// Writes a bundle of the files `paths` (in that order) to `out_path`; a path
// that is not an existing file fails before anything is written.
inline constexpr const char* BUNDLE_CREATE_SYMBOL = "qel_bundle_create";
using BundleCreateFn = void(const char* out_path, const std::vector<std::string>* paths, bool quiet);

// ---- The migration tool, "qel_migrate": MODULE_MAIN_SYMBOL, its words
// starting with the tool's own name.
inline constexpr const char* MIGRATE_MODULE = "qel_migrate";

// ---- The optimizer, "qel_optimize", and the vault, "qel_vault": the words
// after their subcommand (MODULE_MAIN_SYMBOL and MODULE_CLI_SYMBOL).
inline constexpr const char* OPTIMIZE_MODULE = "qel_optimize";
inline constexpr const char* VAULT_MODULE = "qel_vault";

// ---- The query readers, "qelreader": `qel info` and `qel query`.
inline constexpr const char* READER_MODULE = "qelreader";
// The schema mapping of the queryable container at `path` (the reader's own
// errors, NotQueryable included, propagate as exceptions).
inline constexpr const char* READER_SCHEMA_SYMBOL = "qel_reader_schema";
using ReaderSchemaFn = void(const std::string& path, nlohmann::ordered_json& schema);
// Opens the container at `path` (NotQueryable for a file that is not a
// queryable container).
inline constexpr const char* READER_OPEN_SYMBOL = "qel_reader_open";
using ReaderOpenFn = void(const std::string& path, std::unique_ptr<QueryReader>& reader);

// ---- The SQL tool, "qel_sql".
inline constexpr const char* SQL_MODULE = "qel_sql";
// Runs `query` on the container at `path`, its rows handed on as they are
// found, none collected: `column_names` is filled before the scan starts
// with the names of the selected columns in the select list's order (every
// column for "*"), as the container names them, c<index> where it names
// none; each matching row goes to `sink`, and `stats` gets the stats. Raises
// NotQueryable for a file that is not a queryable container.
inline constexpr const char* SQL_EACH_SYMBOL = "qel_sql_each";
using SqlEachFn = void(const std::string& path, const std::string& query, std::vector<std::string>& column_names,
                       const RowSink& sink, Stats& stats);
// Takes ["qel_sql", path, query] and prints its own output; its result is not
// used.
inline constexpr const char* SQL_MAIN_SYMBOL = "qel_sql_main";
using SqlMainFn = int(const std::vector<std::string>& argv);

// ---- The Arrow writer, "qel_arrow": writes the container at `input` to
// `output` as Arrow IPC or Feather; returns the number of bytes written and
// fills `stats` with the query stats of the read.
inline constexpr const char* ARROW_MODULE = "qel_arrow";
inline constexpr const char* ARROW_WRITE_IPC_SYMBOL = "qel_arrow_write_ipc";
inline constexpr const char* ARROW_WRITE_FEATHER_SYMBOL = "qel_arrow_write_feather";
using ArrowWriteFn = std::int64_t(const std::string& input, const std::string& output, Stats& stats);

// ---- The page builder, "qel_page": writes the self-contained page of `input`
// (a source file or a container) to `output`; fills `result` with at least
// "html_bytes" (integer) and "cols" (list of the named columns). A refusal
// to read the input as data is NotQueryable, other failures RuntimeFailure.
// `input_name`, when given, is the path the user named and `input` a copy of
// it: the page's title, names and messages come from it.
inline constexpr const char* PAGE_MODULE = "qel_page";
inline constexpr const char* PAGE_BUILD_SYMBOL = "qel_page_build";
using PageBuildFn = void(const std::string& input, const std::string& output, const std::optional<std::string>& title,
                         const std::optional<std::string>& subtitle, const std::optional<std::string>& input_name,
                         nlohmann::ordered_json& result);

}  // namespace qel

// The exported symbols with their types. Symbols shared by several modules
// (the command-line entries) are defined once per module.
QEL_MODULE_ENTRY qel::ModuleEntryFn qel_module_cli;
QEL_MODULE_ENTRY qel::ModuleEntryFn qel_module_main;
QEL_MODULE_ENTRY qel::BundleExtractFn qel_bundle_extract;
QEL_MODULE_ENTRY qel::BundleCreateFn qel_bundle_create;
QEL_MODULE_ENTRY qel::ReaderSchemaFn qel_reader_schema;
QEL_MODULE_ENTRY qel::ReaderOpenFn qel_reader_open;
QEL_MODULE_ENTRY qel::SqlEachFn qel_sql_each;
QEL_MODULE_ENTRY qel::SqlMainFn qel_sql_main;
QEL_MODULE_ENTRY qel::ArrowWriteFn qel_arrow_write_ipc;
QEL_MODULE_ENTRY qel::ArrowWriteFn qel_arrow_write_feather;
QEL_MODULE_ENTRY qel::PageBuildFn qel_page_build;
