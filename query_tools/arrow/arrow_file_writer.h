// A queryable container written as an Arrow file: the table that read_qel
// gives (every column, default names c0, c1, ..., default types), as an
// Arrow IPC file or a Feather (version 2) file, through an OutputTarget: a
// file appears whole or not at all (written beside its final name and
// renamed onto it), while standard output, a pipe or a FIFO is written as the
// file is made.
#pragma once

#include <cstdint>
#include <string>

#include "core/codec.h"

namespace qel {

enum class ArrowFileFormat { Ipc, Feather };

// Returns the number of bytes written; `stats` receives the query stats of
// the read (read_qel's).
std::int64_t write_arrow_file(const std::string& input, const std::string& output, ArrowFileFormat format,
                              Stats& stats);

}  // namespace qel
