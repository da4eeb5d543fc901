// jsonshred_v2 [input_path [preset [max_lines]]]: the older shredder's size
// report against plain LZMA (strict UTF-8 input, no derivation).
#pragma once

#include <string>
#include <vector>

namespace qel::ndjson {

// `words` are the arguments after the program name. Returns 0 when the round
// trip matched, 1 when it did not or an error ended the run (one "error: "
// line; standard output refusing the report is one).
int run_jsonshred_v2(const std::vector<std::string>& words);

}  // namespace qel::ndjson
