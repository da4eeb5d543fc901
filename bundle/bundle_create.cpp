#include "bundle/bundle_create.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>

#include "bundle/bundle_format.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "common/path_text.h"
#include "common/printed_forms.h"
#include "common/py_text.h"
#include "common/replayable_input.h"
#include "common/working_file.h"
#include "container/auto_select.h"
#include "container/compress.h"
#include "container/constants.h"
#include "container/integrity.h"
#include "container/output_target.h"
#include "container/sha256.h"
#include "container/stream_table.h"

namespace qel::bundle {
namespace {

// What is no file to read: a missing path or a folder.
bool is_no_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
}

bool keeps_queryable(const std::string& codec) {
  return codec == "qcolumnar" || codec == "qjson" || codec == "qjson2" || codec == "qlog";
}

// The codec for one input; a file the automatic choice cannot classify is
// treated as plain log text.
CodecChoice choose_codec(const std::string& path) {
  try {
    return auto_select(path, "query");
  } catch (const std::exception&) {
    return CodecChoice{"log", std::string(",")};
  }
}

// The complete container compress writes for `path` (trailer included).
struct EncodedEntry {
  std::string codec;
  std::string inner;
};

EncodedEntry encode_entry(const std::string& path) {
  WorkingFile scratch;
  CodecChoice choice = choose_codec(path);
  CompressOptions options;
  options.delimiter = (choice.delimiter && !choice.delimiter->empty()) ? *choice.delimiter : ",";
  options.quiet = true;
  options.keep_queryable = keeps_queryable(choice.codec);
  compress(choice.codec, path, scratch.path(), options);
  return EncodedEntry{choice.codec, read_file(scratch.path())};
}

}  // namespace

std::string entry_name(const std::string& path) {
  std::string relative = relative_path(path);
  if (relative.rfind("../", 0) == 0 || relative == "..") return base_name(path);
  return relative;
}

nlohmann::ordered_json create(const std::string& out_path, const std::vector<std::string>& paths, bool quiet,
                              std::ostream& out, std::uint64_t manifest_ceiling) {
  std::vector<NamedInput> inputs;
  inputs.reserve(paths.size());
  for (const std::string& path : paths) inputs.push_back({entry_name(path), path});
  return create_named(out_path, inputs, quiet, out, manifest_ceiling);
}

nlohmann::ordered_json create_named(const std::string& out_path, const std::vector<NamedInput>& inputs, bool quiet,
                                    std::ostream& out, std::uint64_t manifest_ceiling) {
  check_output_path(out_path);
  std::vector<std::string> paths;
  paths.reserve(inputs.size());
  for (const NamedInput& input : inputs) paths.push_back(input.path);
  refuse_outputs_among_inputs({out_path}, paths);
  std::vector<StreamMap::Entry> streams;
  std::set<std::string> stored;
  nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
  unsigned long long total_size = 0;
  // The manifest's text as it grows: "[", the records joined by ", ", "]".
  std::uint64_t manifest_size = 2;

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::optional<WorkingFile> written;
    if (inputs[i].write) {
      written.emplace();
      inputs[i].write(written->path());
    }
    const std::string& path = written ? written->path() : inputs[i].path;
    if (is_no_file(path)) throw FileNotFound(path, ENOENT);
    const std::string& name = inputs[i].name;
    // The choice, the encode and the digest each read the input: a pipe is
    // read once, here.
    const ReplayableInput input(path);
    EncodedEntry entry = encode_entry(input.path());

    // The second read gives the manifest its size and digest. The inner
    // container's trailer holds the digest of the bytes that were encoded: a
    // file that changed in between would make an entry that never extracts.
    const std::string data = read_file(input.path());
    const std::string digest = sha256(data);
    if (_split_integrity(entry.inner).expected != digest)
      throw QELError("input " + repr_text(path) + " changed while bundling");

    const std::string stream = entry_stream_name(i);
    const std::uint64_t inner_size = entry.inner.size();
    streams.emplace_back(stream, std::move(entry.inner));
    stored.insert(stream);
    nlohmann::ordered_json record;
    // The name as text, its bytes that are not UTF-8 as the escapes
    // \udc80..\udcff, so that every reader writes the file of this very name.
    record["name"] = py::file_name_as_text(name);
    record["size"] = static_cast<std::uint64_t>(data.size());
    record["sha256"] = to_hex(digest);
    record["codec"] = entry.codec;
    record["qel_bytes"] = inner_size;
    // Readers decode the manifest within a ceiling: a bundle past it would
    // never open again, so it is refused before more work is spent on it.
    manifest_size += json_text(record).size() + (i ? 2 : 0);
    if (manifest_size > manifest_ceiling)
      throw QELError("the manifest of this bundle would pass the " + with_commas_u(manifest_ceiling) +
                     " bytes a reader accepts at entry " + std::to_string(i + 1) + " (" + repr_text(name) +
                     "); bundle fewer files at a time");
    manifest.push_back(record);
    total_size += data.size();
    if (!quiet)
      out << "  + " << name << ": " << with_commas_u(data.size()) << " -> " << with_commas_u(inner_size) << " B ("
          << entry.codec << ")" << std::endl;
  }

  streams.emplace_back(MANIFEST_STREAM, json_text(manifest));
  std::string body = pack(StreamMap::from_distinct_entries(std::move(streams)), 9, B_XZ, stored).body;

  OutputTarget target(out_path);
  target.write(MAGIC + std::string(1, static_cast<char>(BUNDLE_ID)));
  target.write(body);
  body.clear();
  body.shrink_to_fit();
  target.commit();

  if (!quiet)
    out << "bundle: " << paths.size() << " entries, " << with_commas_u(total_size) << " -> "
        << with_commas_u(target.bytes_written()) << " B" << std::endl;
  return manifest;
}

}  // namespace qel::bundle
