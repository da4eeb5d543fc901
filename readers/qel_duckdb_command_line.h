// The qel_duckdb program: `qel_duckdb FILE.qel [SQL]` prints the container's
// column list, registers the container as the table t on an in-memory
// DuckDB database and prints the rows of SQL (default: SELECT count(*) FROM t)
// on one line. A container from a pipe or FIFO is read once, into a scratch
// file both readings use.
// Exit status: 0 done; 1 any failure (the error on standard error; lines
// printed before it stay printed), standard output refusing what was printed
// included (no query runs after a column list it refused); 2 no container
// argument (usage line).
#pragma once

#include <string>
#include <vector>

namespace qel {

// `words` are the arguments after the program name; returns the exit status.
int run_qel_duckdb(const std::vector<std::string>& words);

}  // namespace qel
