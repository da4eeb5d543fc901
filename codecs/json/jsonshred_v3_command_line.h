// jsonshred_v3 [input_path [preset [max_lines]]]: the json codec's size
// report against plain LZMA, with a byte-for-byte round trip through the
// benchmark blob and a fresh decoder.
#pragma once

#include <string>
#include <vector>

namespace qel::ndjson {

// `words` are the arguments after the program name. Returns 0 when the round
// trip matched, 1 when it did not or an error ended the run (one "error: "
// line; standard output refusing the report is one).
int run_jsonshred_v3(const std::vector<std::string>& words);

}  // namespace qel::ndjson
