#include "bundle/bundle_read.h"

#include <filesystem>
#include <unordered_map>

#include "bundle/bundle_create.h"
#include "bundle/bundle_format.h"
#include "bundle/entry_destination.h"
#include "bundle/manifest_record.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "common/path_text.h"
#include "common/printed_forms.h"
#include "container/constants.h"
#include "container/decompress.h"
#include "container/sha256.h"
#include "container/stream_table.h"

namespace qel::bundle {
namespace {

using json = nlohmann::ordered_json;

// Streams by name: a bundle may hold very many entries, and StreamMap's own
// lookup walks the table.
std::unordered_map<std::string_view, const std::string*> index_streams(const StreamMap& streams) {
  std::unordered_map<std::string_view, const std::string*> index;
  for (const auto& [name, bytes] : streams) index.emplace(name, &bytes);
  return index;
}

void create_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) raise_os_error(ec.value(), path);
}

}  // namespace

OpenedBundle _open(const std::string& path) {
  const std::string data = read_file(path);
  if (data.size() < 5 || data.compare(0, 4, MAGIC) != 0 || static_cast<unsigned char>(data[4]) != BUNDLE_ID)
    throw QELError(repr_text(path) + " is not an QEL bundle");
  OpenedBundle opened{json(), unpack(data, 5)};
  const std::string* manifest = opened.streams.find(MANIFEST_STREAM);
  if (manifest == nullptr) throw KeyLookup(MANIFEST_STREAM);
  try {
    opened.manifest = parse_json(*manifest);
  } catch (const InvalidValue& e) {
    throw InvalidValue(std::string("bundle manifest is not valid JSON: ") + e.what());
  }
  return opened;
}

json list_entries(const std::string& path) { return _open(path).manifest; }

std::vector<std::string> extract(const std::string& path, const std::string& outdir,
                                 const std::optional<std::string>& entry, bool quiet, std::ostream& out) {
  const OpenedBundle bundle = _open(path);
  const json& records = manifest_records(bundle.manifest);
  const auto streams = index_streams(bundle.streams);
  create_folder(outdir);
  const EntryDestinations destinations(outdir);

  // An empty entry name selects everything, as no name does.
  const bool selecting = entry && !entry->empty();
  std::vector<std::string> written;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const json& record = records[i];
    const std::string name = text_member(record, "name");
    if (selecting && name != *entry) continue;
    const std::string destination = destinations.prepare(name);

    const std::string stream = entry_stream_name(i);
    auto found = streams.find(stream);
    if (found == streams.end()) throw KeyLookup(stream);
    {
      TempFile inner(".qel");
      FileWriter writer = inner.writer();
      writer.write(*found->second);
      writer.close();
      decompress(inner.path(), destination, out);
    }

    if (to_hex(sha256(read_file(destination))) != text_member(record, "sha256")) {
      remove_quietly(destination);
      throw QELError("entry " + repr_text(name) + " failed manifest sha256");
    }
    if (!quiet)
      out << "  = " << name << " (" << with_commas(integer_member(record, "size")) << " B, sha256 verified)"
          << std::endl;
    written.push_back(destination);
  }
  if (selecting && written.empty()) throw KeyLookup("no entry named " + repr_text(*entry));
  return written;
}

std::vector<std::string> subset(const std::string& in_path, const std::string& out_path,
                                const std::vector<Selection>& selection, bool quiet, std::ostream& out) {
  std::vector<std::string> names;
  const json manifest = list_entries(in_path);
  for (const json& record : manifest_records(manifest)) names.push_back(text_member(record, "name"));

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

  TempDir scratch("qelb");
  std::vector<std::string> paths;
  for (const std::string& name : resolved) {
    extract(in_path, scratch.path(), name, true, out);
    paths.push_back(path_join(scratch.path(), name));
  }
  create(out_path, paths, quiet, out);
  return resolved;
}

std::pair<bool, std::string> verify(const std::string& path, std::ostream& out) {
  TempDir scratch("qelb");
  const json manifest = _open(path).manifest;
  const std::size_t count = manifest_records(manifest).size();
  extract(path, scratch.path(), std::nullopt, true, out);
  return {true, std::to_string(count) + " entries byte-exact"};
}

}  // namespace qel::bundle
