// jsondoc through the verified whole-file compressor and decompress: a
// GeoJSON document is written in doc mode and beats the raw container; JSON
// lines and a byte-order-marked document go through raw mode; every
// container decompresses back to the input. Through the built qel program:
// --stream is refused, a byte-order-marked document verifies, and a damaged
// jsondoc container is an invalid file with no output.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/file_io.h"
#include "container/compress.h"
#include "container/constants.h"
#include "container/decompress.h"
#include "container/stream_table.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/damaged_container.h"
#include "tests/support/run_program.h"

namespace qel {
namespace {

// Builds a pretty-printed FeatureCollection of `features` point features. Longitude steps by
// 0.00013 per feature, latitude repeats every 97 features, and `open` is false when i % 3 == 0.
// For example, feature 0 prints longitude -73.900000 (to_string gives six decimals) and open
// false.
std::string geojson(int features) {
  std::string s = "{\n  \"type\": \"FeatureCollection\",\n  \"features\": [\n";
  for (int i = 0; i < features; ++i) {
    // The separator goes before every feature but the first, so the array never ends with a comma.
    if (i) s += ",\n";
    s += "    {\n      \"type\": \"Feature\",\n      \"geometry\": {\n        \"type\": \"Point\",\n"
         "        \"coordinates\": [\n          " + std::to_string(-73.9 + i * 0.00013) + ",\n          " +
         std::to_string(40.7 + (i % 97) * 0.0021) + "\n        ]\n      },\n      \"properties\": {\n"
         "        \"name\": \"station " + std::to_string(i) + "\",\n        \"open\": " +
         (i % 3 ? "true" : "false") + "\n      }\n    }";
  }
  return s + "\n  ]\n}\n";
}

struct Compressed {
  std::string summary;
  std::string container;
  std::string restored;  // what decompress wrote
};

// Writes the text to a .json file and compresses it with jsondoc under default options, keeping
// the printed summary. It then decompresses that container into another file and returns the
// summary, the container bytes and the restored bytes.
Compressed compress_text(const std::string& text) {
  TempFile input(".json");
  write_file_atomic(input.path(), text);
  TempFile output(".qel");
  std::ostringstream summary;
  compress("jsondoc", input.path(), output.path(), CompressOptions{}, summary);
  TempFile restored(".json");
  std::ostringstream quiet;
  decompress(output.path(), restored.path(), quiet);
  return {summary.str(), read_file(output.path()), read_file(restored.path())};
}

TEST(JSONDocPipeline, GeoJSONCompressesInDocMode) {
  const std::string text = geojson(2000);
  const Compressed c = compress_text(text);
  EXPECT_NE(c.summary.find("'mode': 'doc'"), std::string::npos) << c.summary;
  // Any value other than 6 at index 4 is treated as the raw container having been written. ASSERT
  // stops the test here, so the size check below never compares a raw container with itself.
  ASSERT_EQ(static_cast<unsigned char>(c.container[4]), 6) << "the raw container won";
  // The doc-mode container must come out smaller than the same text in a raw xz container at level
  // 9.
  EXPECT_LT(c.container.size(), raw_container(text, B_XZ, 9).size());
  EXPECT_EQ(c.restored, text);
}

TEST(JSONDocPipeline, RawModeInputsRoundTrip) {
  // Covers two lines of JSON, a document behind a UTF-8 byte-order mark, and empty input. Each
  // must report raw mode and come back byte for byte.
  const std::string cases[] = {
      "{\"a\": 1, \"b\": \"x\"}\n{\"a\": 2, \"b\": \"y\"}\n",
      "\xEF\xBB\xBF{\n  \"a\": [1, 2, 3]\n}\n",
      "",
  };
  for (const auto& text : cases) {
    const Compressed c = compress_text(text);
    EXPECT_NE(c.summary.find("'mode': 'raw'"), std::string::npos) << c.summary;
    EXPECT_EQ(c.restored, text);
  }
}

TEST(JSONDocPipeline, ThroughTheQelProgram) {
  using testing_support::run_qel;
  testing_support::ScratchDir dir;
  const std::string doc = dir.write("d.json", geojson(20));

  // No line streaming: refused with one error line and nothing written.
  auto r = run_qel({"compress", "jsondoc", doc, dir.file("s.qel"), "--stream"});
  EXPECT_EQ(r.status, 1) << r.err;
  // rfind from position 0 only matches "error: " at the start.
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  // The single newline must be the last character, so the error is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("s.qel")));

  r = run_qel({"verify", "jsondoc", dir.write("bom.json", "\xEF\xBB\xBF" + geojson(3))});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("LOSSLESS=True"), std::string::npos) << r.out;
}

TEST(JSONDocPipeline, DamagedContainersAreInvalidFilesWithNoOutput) {
  // Builds a doc-mode stream map with meta byte 1 and the four given streams, so each case damages
  // only what it names.
  auto streams = [](std::string skeleton, std::string colids, std::string value_index, std::string values) {
    StreamMap s;
    s.set("meta", "\x01");
    s.set("skeleton", std::move(skeleton));
    s.set("colids", std::move(colids));
    s.set("value_index", std::move(value_index));
    s.set("values", std::move(values));
    return s;
  };
  // A lone zero byte, placed in the skeleton and in colids to build the damaged cases.
  const std::string marker(1, '\0');
  StreamMap raw_without_raw;
  // Meta byte 0 with no other stream; the case label calls this raw mode without its stream.
  raw_without_raw.set("meta", std::string(1, '\0'));
  const std::pair<const char*, StreamMap> cases[] = {
      {"column id beyond the columns", streams("[" + marker + "]", "\x01", "\x01\x01", "7")},
      {"marker past its column", streams("[" + marker + marker + "]", marker + marker, "\x01\x01", "7")},
      {"column count beyond the index", streams("[]", "", "\xFF\xFF\xFF\xFF\x0F", "")},
      {"values not UTF-8", streams("[" + marker + "]", marker, "\x01\x01", "\xFF")},
      {"raw mode without its stream", raw_without_raw},
  };
  testing_support::ScratchDir dir;
  for (const auto& [what, s] : cases) {
    // Tags any failure with the case's description.
    SCOPED_TRACE(what);
    testing_support::expect_decompress_refuses(dir, *codec_id_of("jsondoc"), s);
  }
}

}  // namespace
}  // namespace qel
