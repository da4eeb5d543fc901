// Fuzz target for reading bundles. An input whose first byte is even is a
// bundle file; one whose first byte is odd is the bundle's streams ("e0",
// ..., "manifest") as a stream blob (core/stream_blob.h), packed stored into
// a bundle here, so the manifest's JSON is fuzzed directly. Listing and
// extracting must succeed or raise a qel error, never crash, and nothing may
// be written outside the output folder. A bundle whose streams, for a
// manifest of N records, are not "manifest", "e0" ... "e<N-1>" (in any
// order) and streams of other names must be refused with nothing extracted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "bundle/bundle_read.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "container/constants.h"
#include "container/stream_table.h"
#include "core/stream_blob.h"

namespace {

// Everything in `root` but the bundle and the output folder escaped.
bool only_bundle_and_output(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name != "in.qelb" && name != "out") return false;
  }
  return true;
}

// False when the streams cannot be a sound bundle: no "manifest", or entry
// streams ("e" and digits) other than exactly "e0" ... "e<N-1>" for a
// manifest list of N records. True also when the manifest is no list (its
// own refusal is checked elsewhere).
bool sound_layout(const qel::StreamMap& streams) {
  const std::string* manifest_text = streams.find("manifest");
  if (manifest_text == nullptr) return false;
  std::size_t records = 0;
  try {
    const nlohmann::ordered_json manifest = qel::parse_json_with_file_names(*manifest_text);
    if (!manifest.is_array()) return true;
    records = manifest.size();
  } catch (const qel::Error&) {
    return true;
  }
  std::size_t entry_streams = 0;
  for (const auto& [name, bytes] : streams.entries()) {
    if (name.size() < 2 || name[0] != 'e' || name.find_first_not_of("0123456789", 1) != std::string::npos) continue;
    bool listed = false;
    for (std::size_t i = 0; i < records && !listed; ++i) listed = name == "e" + std::to_string(i);
    if (!listed) return false;
    ++entry_streams;
  }
  return entry_streams == records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const qel::TempDir root("qel-fuzz-");
  const std::string bundle = root.path() + "/in.qelb", outdir = root.path() + "/out";
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  bool sound = true;
  if (data[0] % 2 == 0) {
    qel::write_file_atomic(bundle, rest);
  } else {
    try {
      const qel::StreamMap streams = qel::split_stream_blob(rest, "fuzz input");
      sound = sound_layout(streams);
      qel::write_file_atomic(bundle, qel::MAGIC + static_cast<char>(qel::BUNDLE_ID) +
                                         qel::pack(streams, 0, qel::B_STORED).body);
    } catch (const qel::Error&) {
      return 0;
    }
  }
  std::filesystem::remove_all(outdir);
  std::ostringstream lines;
  bool refused = false;
  try {
    qel::bundle::list_entries(bundle);
    for (const std::string& written : qel::bundle::extract(bundle, outdir, std::nullopt, true, lines))
      if (written.rfind(outdir + "/", 0) != 0) std::abort();
  } catch (const qel::Error&) {
    refused = true;
  }
  if (!only_bundle_and_output(root.path())) std::abort();
  if (!sound && (!refused || std::filesystem::exists(outdir))) std::abort();
  return 0;
}
