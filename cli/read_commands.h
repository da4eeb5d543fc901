// The subcommands that read queryable containers rather than make them:
// query (filters and projection, or a vcf region), sql, arrow and page. The
// work is done by the query operation, the region extraction and the
// modules qel_sql, qel_arrow and qel_page, loaded by name when their
// subcommand runs (a module that cannot be loaded ends the run with status 1).
#pragma once

#include <string>

#include "cli/qel_parser.h"

namespace qel::cli {

// The base name of `path` followed by a line of guidance on what can be done
// with a file that cannot be queried (a bundle gets its own text). What the
// file holds is read from `readable` when given (a copy of `path`).
std::string _friendly_not_queryable(const std::string& path);
std::string _friendly_not_queryable(const std::string& path, const std::string& readable);

// Output names used when the user gives none.
std::string default_arrow_output(const std::string& input, const std::string& format);
std::string default_page_output(const std::string& input);

// Each ends the run through ExitRequest where its subcommand says so
// (status 2 or 3; a page the system would not let be written, 1) and
// otherwise returns normally. sql and page, which open
// their input more than once, read a pipe or FIFO once into a scratch file
// (ReplayableInput) and name the input as given.
void run_query_subcommand(const ParsedArgs& args, int backend);
void run_sql_subcommand(const ParsedArgs& args, int backend);
void run_arrow_subcommand(const ParsedArgs& args);
void run_page_subcommand(const ParsedArgs& args);

}  // namespace qel::cli
