// `qel info`: what a file is (container form, codec, integrity trailer) and,
// for a queryable container, the schema its reader sees. The wording is read
// back by tools, so it is fixed.
#pragma once

#include <iostream>
#include <string>

namespace qel::cli {

// Prints the report; a file that is not a container gets one line on
// standard error and ExitRequest{2}. A pipe or FIFO is read once (kept in a
// scratch file for the schema's reader) and named as given.
void _cli_info(const std::string& path, std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace qel::cli
