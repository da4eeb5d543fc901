// Writing bundles: every input through the automatic codec choice and the
// verified compress on its own, the inner containers stored as they are, and
// the manifest that names and fingerprints each entry.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle/bundle_format.h"

namespace qel::bundle {

// The manifest name of an input: its path relative to the working directory
// (worked out as text, "/" between folders), or its last component when it
// lies outside the working directory.
std::string entry_name(const std::string& path);

// Writes the bundle of `paths` (in that order; the list may be empty) to
// `out_path` and returns the manifest, one record per input, each "name" the
// entry name as text (py::file_name_as_text), as it is stored. Unless
// `quiet`, prints one line per entry (the name's bytes) and a summary line. Nothing is written to
// `out_path` until every entry has succeeded, and then through a temporary
// file renamed into place, so a failure leaves an existing file unchanged.
// Errors: OSError naming `out_path`, before any input is read, when it could
// never be written (check_output_path); SameFileError, before any input is
// read, when `out_path` is one of the inputs (refuse_outputs_among_inputs);
// FileNotFound naming an input that is
// missing or a folder (an input that can be read only once, such as a pipe or
// a FIFO, is read once into a scratch file: ReplayableInput); QELError
// "input '<path>' changed while bundling" when an input's bytes differ from
// what was encoded; QELError as soon as the manifest would pass
// `manifest_ceiling` bytes, which its readers would refuse (MANIFEST_CEILING;
// lowered by tests); compress's errors and its refusal (ExitRequest{2}).
nlohmann::ordered_json create(const std::string& out_path, const std::vector<std::string>& paths,
                              bool quiet = false, std::ostream& out = std::cout,
                              std::uint64_t manifest_ceiling = MANIFEST_CEILING);

// An input stored under a name of the caller's choosing (the name's bytes):
// the file at `path`, or, when `write` is given, what it writes into a
// working file made for it when its turn comes (and dropped after), so that
// no more than one such file is open at a time.
struct NamedInput {
  std::string name;
  std::string path;
  std::function<void(const std::string& path)> write;
};

// create() with each input stored under the name given beside it instead of
// its entry_name(): for entries taken from another bundle, which have no
// file of their own. What `write` raises passes through.
nlohmann::ordered_json create_named(const std::string& out_path, const std::vector<NamedInput>& inputs,
                                    bool quiet = false, std::ostream& out = std::cout,
                                    std::uint64_t manifest_ceiling = MANIFEST_CEILING);

}  // namespace qel::bundle
