// `qel fetch`: the body of an HTTP(S) URL into a verified container. Line-
// streamable data goes from the connection straight into the stream
// compressor; anything else is downloaded to a private temporary file beside
// the output, compressed whole and the temporary file removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "cli/qel_parser.h"

namespace qel::cli {

// Longest wait for the connection and for each later piece of the body.
inline constexpr std::chrono::milliseconds FETCH_TIMEOUT{60000};
// Largest single read of the body when it is downloaded to a file.
inline constexpr std::size_t FETCH_READ_SIZE = 1048576;

// The codec that the URL's path suffix (a final ".gz" dropped once) or, after
// it, the response's Content-Type names: vcf, json, log or columnar; absent
// when neither does. The query, fragment and ";parameters" do not count.
std::optional<std::string> _infer_fetch_domain(const std::string& url, const std::optional<std::string>& content_type);

// Fetches `url` into the container `output`. Returns 0 once the container is
// written, 1 after reporting on `err` that the URL could not be opened.
// `domain` is a codec name or "auto"; `delim` reaches the codec as typed.
// Errors of the transfer and of the compressors pass to the caller; the
// compressors' refusals end the run with status 2 (ExitRequest).
int _cli_fetch(const std::string& url, const std::string& output, const std::string& domain, int preset,
               std::int64_t chunk_lines, const std::string& delim, int backend, bool force_buffer,
               std::chrono::milliseconds timeout = FETCH_TIMEOUT, std::ostream& out = std::cout,
               std::ostream& err = std::cerr);

// The fetch subcommand of the command line: maps --backend to its id, passes
// --delim unchanged, and turns a QELError into "error: ..." and status 4.
int run_fetch_subcommand(const ParsedArgs& args);

}  // namespace qel::cli
