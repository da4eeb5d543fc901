#include "bundle/bundle_read.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include "bundle/bundle_create.h"
#include "bundle/bundle_format.h"
#include "bundle/entry_destination.h"
#include "bundle/manifest_record.h"
#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "common/path_text.h"
#include "common/printed_forms.h"
#include "common/py_text.h"
#include "common/same_file.h"
#include "common/working_file.h"
#include "container/backends.h"
#include "container/bounded_decode.h"
#include "container/constants.h"
#include "container/decompress.h"
#include "container/output_target.h"
#include "container/sha256.h"
#include "container/stream_table.h"

namespace qel::bundle {
namespace {

using json = nlohmann::ordered_json;

// Any "e" followed by digits claims to hold an entry.
bool looks_like_entry_stream(std::string_view name) {
  return name.size() >= 2 && name[0] == 'e' &&
         std::all_of(name.begin() + 1, name.end(), [](char c) { return is_ascii_digit(c); });
}

// The record whose stream an entry-like `name` is, when it is written as the
// writer writes one ("e" and the position in plain decimal: "e01" is none).
std::optional<std::size_t> entry_position(std::string_view name) {
  if (name.size() > 20) return std::nullopt;  // 19 digits never overflow
  std::size_t position = 0;
  for (char c : name.substr(1)) position = position * 10 + static_cast<std::size_t>(c - '0');
  if (entry_stream_name(position) != name) return std::nullopt;
  return position;
}

[[noreturn]] void unsound(const std::string& path, const std::string& why) {
  throw QELError(repr_text(path) + " is not a sound QEL bundle (" + why + ")");
}

// The one manifest stream, wherever it stands in the table. Entry streams
// are checked once the manifest's records are known (entry_streams).
const CodedStream& manifest_stream(const std::string& path, const std::vector<CodedStream>& table) {
  const CodedStream* found = nullptr;
  std::size_t manifests = 0;
  for (const CodedStream& s : table)
    if (s.name == MANIFEST_STREAM) {
      found = &s;
      ++manifests;
    }
  if (manifests == 0) throw KeyLookup(MANIFEST_STREAM);
  if (manifests > 1) unsound(path, std::to_string(manifests) + " manifest streams");
  return *found;
}

// Record i's stream is the one named "e<i>", wherever it stands; streams of
// other names are ignored. An entry stream that no record lists, one named
// twice, or a record without its stream is refused: any of them could keep
// an entry out of a listing or a verification while the bundle still
// verified.
std::vector<CodedStream> entry_streams(const std::string& path, const std::vector<CodedStream>& table,
                                       std::size_t records) {
  // Keyed by position and bounded by the table, not by the record count a
  // manifest claims.
  std::map<std::size_t, CodedStream> by_position;
  for (const CodedStream& s : table) {
    if (!looks_like_entry_stream(s.name)) continue;
    const std::optional<std::size_t> position = entry_position(s.name);
    if (!position || *position >= records)
      unsound(path, "no manifest record lists stream " + repr_text(s.name));
    if (!by_position.emplace(*position, s).second) unsound(path, "2 streams named " + repr_text(s.name));
  }
  std::vector<CodedStream> entries;
  entries.reserve(by_position.size());
  for (const auto& [position, stream] : by_position) {
    if (position != entries.size()) break;
    entries.push_back(stream);
  }
  if (entries.size() != records)
    unsound(path, "manifest record " + std::to_string(entries.size()) + " has no stream " +
                      repr_text(entry_stream_name(entries.size())));
  return entries;
}

void create_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) raise_os_error(ec.value(), path);
}

}  // namespace

OpenedBundle _open(const std::string& path) {
  OpenedBundle opened;
  opened.file = std::make_shared<const std::string>(read_file(path));
  const std::string& data = *opened.file;
  if (data.size() < 5 || data.compare(0, 4, MAGIC) != 0 || static_cast<unsigned char>(data[4]) != BUNDLE_ID)
    throw QELError(repr_text(path) + " is not an QEL bundle");
  const std::vector<CodedStream> table = read_stream_table(data, 5);
  const CodedStream& manifest = manifest_stream(path, table);
  const std::string text =
      decode_within_limit(manifest.payload, manifest.backend, StreamLimit{MANIFEST_CEILING, nullptr}, MANIFEST_STREAM);
  try {
    opened.manifest = parse_json_with_file_names(text);
  } catch (const InvalidValue& e) {
    throw InvalidValue(std::string("bundle manifest is not valid JSON: ") + e.what());
  }
  opened.entries = entry_streams(path, table, manifest_records(opened.manifest).size());
  return opened;
}

json list_entries(const std::string& path) { return _open(path).manifest; }

namespace {

// An entry an extraction writes: its record, and the name (its bytes) it is
// written under.
struct ChosenEntry {
  std::size_t index;
  std::string name;
};

// The entries an extraction writes, in manifest order: every one, or with
// `entry` the records of that name. KeyLookup "no entry named '<entry>'"
// when no record holds it.
std::vector<ChosenEntry> chosen_entries(const OpenedBundle& bundle, const std::optional<std::string>& entry) {
  const json& records = manifest_records(bundle.manifest);
  // The names' bytes, as the file system has them: what a path is made
  // from, what an entry on the command line is compared with, what is
  // printed.
  std::vector<std::string> names;
  names.reserve(records.size());
  for (const json& record : records) names.push_back(py::file_name_from_text(text_member(record, "name")));

  // An empty entry name selects everything, as no name does. A name given
  // selects the records holding it as written now or, when none does, as an
  // earlier writer wrote it (a byte that is not UTF-8 as the character of its
  // number), and the entry is written under the name given.
  const bool selecting = entry && !entry->empty();
  std::optional<std::string> selected;
  if (selecting) {
    for (const std::string& stored : stored_names_of_file(*entry)) {
      if (std::find(names.begin(), names.end(), stored) == names.end()) continue;
      selected = stored;
      break;
    }
  }
  std::vector<ChosenEntry> chosen;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!selecting || names[i] == selected) chosen.push_back({i, selecting ? *entry : names[i]});
  if (selecting && chosen.empty()) throw KeyLookup("no entry named " + repr_text(*entry));
  return chosen;
}

// Decodes the entry into `destination` from its own container, as
// decompress does (its lines printed on `out`); false when the bytes are not
// those the manifest's digest names.
bool decode_entry(const OpenedBundle& bundle, std::size_t index, const std::string& destination, std::ostream& out) {
  {
    // Both the entry's copy and its decoding go by pieces, so an entry of
    // any size extracts in bounded memory.
    const CodedStream& stream = bundle.entries[index];
    WorkingFile inner;
    FileWriter writer = inner.writer();
    _backend_decompress_to(stream.payload, stream.backend, [&](std::string_view piece) { writer.write(piece); });
    writer.close();
    decompress(inner.path(), destination, out);
  }
  return to_hex(sha256_of_file(destination)) == text_member(manifest_records(bundle.manifest)[index], "sha256");
}

[[noreturn]] void failed_digest(const std::string& name) {
  throw QELError("entry " + repr_text(name) + " failed manifest sha256");
}

// extract() of a bundle already read.
std::vector<std::string> extract_opened(const OpenedBundle& bundle, const std::string& source,
                                        const std::string& outdir, const std::optional<std::string>& entry, bool quiet,
                                        std::ostream& out) {
  const json& records = manifest_records(bundle.manifest);
  create_folder(outdir);
  const EntryDestinations destinations(outdir);
  const std::vector<ChosenEntry> chosen = chosen_entries(bundle, entry);
  // An entry named as the bundle itself, extracted beside it, would take its
  // place: refused before any entry is written.
  std::vector<std::string> targets;
  for (const ChosenEntry& c : chosen) targets.push_back(path_join(outdir, c.name));
  refuse_outputs_among_inputs(targets, {source});
  // Nor may what is printed land in an entry it writes (`>> outdir/a.csv`):
  // two outputs in one file, the entry followed by the lines about it.
  refuse_outputs_among_outputs({"/dev/stdout"}, targets);

  std::vector<std::string> written;
  for (const ChosenEntry& c : chosen) {
    const std::string destination = destinations.prepare(c.name);
    if (!decode_entry(bundle, c.index, destination, out)) {
      remove_quietly(destination);
      failed_digest(c.name);
    }
    if (!quiet)
      out << "  = " << c.name << " (" << with_commas(integer_member(records[c.index], "size")) << " B, sha256 verified)"
          << std::endl;
    written.push_back(destination);
  }
  return written;
}

}  // namespace

std::vector<std::string> extract(const std::string& path, const std::string& outdir,
                                 const std::optional<std::string>& entry, bool quiet, std::ostream& out) {
  check_folder_can_be_made(outdir);
  return extract_opened(_open(path), path, outdir, entry, quiet, out);
}

std::vector<std::string> subset(const std::string& in_path, const std::string& out_path,
                                const std::vector<Selection>& selection, bool quiet, std::ostream& out) {
  check_output_path(out_path);
  refuse_same_file(in_path, out_path);
  std::vector<std::string> names;
  const OpenedBundle bundle = _open(in_path);
  for (const json& record : manifest_records(bundle.manifest)) names.push_back(text_member(record, "name"));

  std::vector<std::string> resolved;
  for (const Selection& item : selection) {
    if (const auto* position = std::get_if<std::int64_t>(&item)) {
      const std::int64_t count = static_cast<std::int64_t>(names.size());
      const std::int64_t at = *position < 0 ? *position + count : *position;
      if (at < 0 || at >= count) throw IndexLookup("list index out of range");
      resolved.push_back(names[static_cast<std::size_t>(at)]);
    } else {
      resolved.push_back(std::get<std::string>(item));
    }
  }

  // Each selection's names held first to the rules of an extraction into an
  // empty folder; its entry is then decoded into a working file when the new
  // bundle takes it in, and stored under the last component of its name, as
  // when it was extracted apart.
  EntryPlacesInEmptyFolder places;
  std::vector<NamedInput> inputs;
  for (const std::string& name : resolved) {
    std::vector<ChosenEntry> chosen = chosen_entries(bundle, py::file_name_from_text(name));
    std::string place;
    for (const ChosenEntry& c : chosen) place = places.place(c.name);
    // Records of one name go to one place: each is checked, the last stays.
    inputs.push_back({base_name(place), "", [&bundle, &out, chosen = std::move(chosen)](const std::string& into) {
                        for (const ChosenEntry& c : chosen)
                          if (!decode_entry(bundle, c.index, into, out)) failed_digest(c.name);
                      }});
  }
  create_named(out_path, inputs, quiet, out);
  return resolved;
}

std::pair<bool, std::string> verify(const std::string& path, std::ostream& out) {
  const OpenedBundle bundle = _open(path);
  const std::size_t count = manifest_records(bundle.manifest).size();
  // Every entry decoded into a working file, its name held to the rules of
  // an extraction into an empty folder.
  EntryPlacesInEmptyFolder places;
  for (const ChosenEntry& c : chosen_entries(bundle, std::nullopt)) {
    places.place(c.name);
    WorkingFile decoded;
    if (!decode_entry(bundle, c.index, decoded.path(), out)) failed_digest(c.name);
  }
  return {true, std::to_string(count) + " entries byte-exact"};
}

}  // namespace qel::bundle
