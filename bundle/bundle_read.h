// Reading bundles: open and parse the manifest, list, extract every entry or
// the entries of one name (each passing its inner container's SHA-256
// trailer and the manifest's digest), copy a selection into a new bundle,
// and verify a whole bundle by decoding every entry as an extraction would,
// into working files that have no name.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "container/stream_table.h"

namespace qel::bundle {

struct OpenedBundle {
  nlohmann::ordered_json manifest;     // the records as stored
  std::shared_ptr<const std::string> file;  // the bundle's bytes
  std::vector<CodedStream> entries;    // entry i's stream "e<i>", still coded (views into `file`)
};

// Reads the bundle at `path` and finds its streams by name, wherever they
// stand in the table: "manifest", decoded within the small-stream ceiling,
// and record i's entry stream "e<i>"; streams of any other name are ignored.
// A record's "name" is the name as text: the bytes of a name that are not
// UTF-8 come back as lone surrogates (parse_json_with_file_names), which
// py::file_name_from_text turns into the name's bytes.
// The entries are not decoded. QELError "'<path>' is not an QEL bundle" for
// a file shorter than 5 bytes, another magic or another codec id; the stream
// table's errors; KeyLookup "manifest" without a manifest stream;
// InvalidValue when the manifest is not JSON, WrongType when it is not a
// list; QELError "'<path>' is not a sound QEL bundle (...)" for two manifest
// streams, an entry stream ("e" and digits) that no record lists, one named
// twice, or a record without its stream, so no entry can hide from the
// manifest.
OpenedBundle _open(const std::string& path);

// The manifest of the bundle at `path`.
nlohmann::ordered_json list_entries(const std::string& path);

// Extracts every entry (or, with `entry`, every entry of that name: the
// name's bytes, as a command line gives it) into `outdir`, created when
// missing, and returns the paths written in manifest order. Each entry is
// written at the bytes of its name, whatever of them is not UTF-8. A name
// no entry holds as written now selects the entries an earlier writer wrote
// it as (stored_names_of_file, common/json_read.h: such a byte as the
// character of its number), written under the name given. Each entry
// is decoded from its own container by decompress (whose lines are always
// printed) and then checked against the manifest's digest; unless `quiet`,
// one "  = " line per entry follows. Errors: OSError naming
// `outdir`, before the bundle is read, when it can never be a folder
// (check_folder_can_be_made); SameFileError, before any entry is written,
// when an entry would be written over the bundle itself (an entry of the
// bundle's own name extracted beside it), or is the file standard output is
// sent to (what is printed would follow the entry); QELError
// "unsafe entry path '<name>'", "entry '<name>' failed manifest sha256" (the
// file removed), KeyLookup naming a missing entry stream, KeyLookup "no
// entry named '<entry>'", and everything decompress raises. Entries written
// before a failure stay.
std::vector<std::string> extract(const std::string& path, const std::string& outdir = ".",
                                 const std::optional<std::string>& entry = std::nullopt, bool quiet = false,
                                 std::ostream& out = std::cout);

// An item of a selection: an entry name, or a position (negative counts from
// the end).
using Selection = std::variant<std::string, std::int64_t>;

// Writes a new bundle at `out_path` from the selected entries of `in_path`
// (each decoded and checked as an extraction into an empty folder would do
// it, into a working file, then compressed again by create_named under the
// last component of its name) and returns the selected names, positions
// resolved. Names are the manifest's texts, as
// list_entries gives them. OSError naming `out_path` first when it could
// never be written; SameFileError when it is `in_path`; IndexLookup for a position outside the manifest.
std::vector<std::string> subset(const std::string& in_path, const std::string& out_path,
                                const std::vector<Selection>& selection, bool quiet = false,
                                std::ostream& out = std::cout);

// Decodes and checks every entry as an extraction into an empty folder would
// (its name held to the same rules), into working files that have no name,
// and returns (true, "<N> entries byte-exact"); every failure is raised.
std::pair<bool, std::string> verify(const std::string& path, std::ostream& out = std::cout);

}  // namespace qel::bundle
