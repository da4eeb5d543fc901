// jsondoc through the verified whole-file compressor and decompress: a
// GeoJSON document is written in doc mode and beats the raw container; JSON
// lines and a byte-order-marked document go through raw mode; every
// container decompresses back to the input.
#include <gtest/gtest.h>

#include <sstream>

#include "common/file_io.h"
#include "container/compress.h"
#include "container/constants.h"
#include "container/decompress.h"

namespace qel {
namespace {

// Builds a pretty-printed FeatureCollection whose longitudes step slowly with `i`. Latitudes
// repeat every 97 features, and "open" is false for every third feature.
std::string geojson(int features) {
  std::string s = "{\n  \"type\": \"FeatureCollection\",\n  \"features\": [\n";
  for (int i = 0; i < features; ++i) {
    if (i) s += ",\n";
    s += "    {\n      \"type\": \"Feature\",\n      \"geometry\": {\n        \"type\": \"Point\",\n"
         "        \"coordinates\": [\n          " + std::to_string(-73.9 + i * 0.00013) + ",\n          " +
         std::to_string(40.7 + (i % 97) * 0.0021) + "\n        ]\n      },\n      \"properties\": {\n"
         "        \"name\": \"station " + std::to_string(i) + "\",\n        \"open\": " +
         (i % 3 ? "true" : "false") + "\n      }\n    }";
  }
  return s + "\n  ]\n}\n";
}

// Holds what one trip through compress and decompress produced, so the tests can check the mode,
// the container size and the restored bytes.
struct Compressed {
  std::string summary;
  std::string container;
  std::string restored;  // what decompress wrote
};

// Writes `text` to a temp file and compresses it with the "jsondoc" codec, capturing the summary.
// It then decompresses the container into a second temp file. All three files are read back before
// the TempFiles leave scope.
Compressed compress_text(const std::string& text) {
  TempFile input(".json");
  write_file_atomic(input.path(), text);
  TempFile output(".qel");
  std::ostringstream summary;
  compress("jsondoc", input.path(), output.path(), CompressOptions{}, summary);
  TempFile restored(".json");
  std::ostringstream quiet;
  // Decompress's own report goes to a stream that is never checked.
  decompress(output.path(), restored.path(), quiet);
  return {summary.str(), read_file(output.path()), read_file(restored.path())};
}

TEST(JSONDocPipeline, GeoJSONCompressesInDocMode) {
  const std::string text = geojson(2000);
  const Compressed c = compress_text(text);
  EXPECT_NE(c.summary.find("'mode': 'doc'"), std::string::npos) << c.summary;
  // Byte 4 of the container must be 6. Any other value is reported as the raw container having
  // won.
  ASSERT_EQ(static_cast<unsigned char>(c.container[4]), 6) << "the raw container won";
  // Doc mode must also beat an xz preset 9 raw container of the same text.
  EXPECT_LT(c.container.size(), raw_container(text, B_XZ, 9).size());
  EXPECT_EQ(c.restored, text);
}

TEST(JSONDocPipeline, RawModeInputsRoundTrip) {
  // JSON lines, a document starting with a UTF-8 byte-order mark, and an empty file. Each must
  // report raw mode and still restore byte for byte.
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

}  // namespace
}  // namespace qel
