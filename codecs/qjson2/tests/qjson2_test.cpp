// qjson2: many key templates round-trip exactly, through the module's entry
// point as the registry makes it.
#include "codecs/qjson2/multi_template_json.h"

#include <gtest/gtest.h>

#include <memory>

#include "codecs/queryable/queryable_format.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "core/codec_module.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

TEST(Qjson2, EveryFixtureRoundTrips) {
  const std::pair<const char*, std::string> fixtures[] = {
      {"empty", ""},
      {"mixed key orders", "{\"a\":1,\"b\":2}\n{\"b\":3,\"a\":4}\n{\"c\":\"x\"}\n{\"a\":5}\n"},
      {"repeated key and nested", "{\"a\":1,\"a\":2}\n{\"a\":{\"b\":1}}\n{\"a\":null}\n"},
      {"non-object lines, crlf", "{\"a\":1}\r\n[1]\r\n\r\n{\"z\":\"\\u00e9\"}"},
      {"only tail", "x\ny\n"},
  };
  for (const auto& [name, bytes] : fixtures) {
    TempFile f(".ndjson");
    {
      auto w = f.writer();
      w.write(bytes);
      w.close();
    }
    CodecSettings settings;
    settings.row_group = 2;
    settings.block_backend = "zstd";
    std::unique_ptr<Codec> enc(qel_module_make_codec(&settings));
    EXPECT_EQ(enc->block_backend(), "zstd");
    EXPECT_FALSE(enc->has_encode_streaming());
    EncodeResult r = enc->encode(f.path());
    EXPECT_EQ(r.original, bytes) << name;
    EXPECT_EQ(r.streams.entries().back().first, "blocks");
    EXPECT_EQ(MultiTemplateJSON().decode(r.streams), bytes) << name;
  }
}

TEST(Qjson2, TemplatesShareColumns) {
  TempFile f(".ndjson");
  {
    auto w = f.writer();
    w.write("{\"a\":1,\"b\":2}\n{\"b\":3,\"a\":4}\n{\"a\":5}\n");
    w.close();
  }
  EncodeResult r = MultiTemplateJSON().encode(f.path());
  QueryMeta m = parse_meta(*r.streams.find("meta"));
  EXPECT_EQ(m.ncols, 2u);  // a, b; each row's layout number in a block of its own
  EXPECT_TRUE(m.layout_column);
  EXPECT_EQ(m.n_struct, 3u);
  EXPECT_EQ(r.stats["templates"], 3);
}

TEST(Qjson2, BadSettingsAreRefused) {
  CodecSettings bad;
  bad.block_backend = "brotli";
  EXPECT_THROW(qel_module_make_codec(&bad), InvalidValue);
  EXPECT_THROW(MultiTemplateJSON(0), InvalidValue);
}

// The inputs every codec must reproduce; and damaged streams of real events
// are decoded or refused as an invalid container.
TEST(Qjson2, SharedTrickyInputsAndDamagedStreams) {
  const testing::CodecFactory make = [] { return CodecPtr(std::make_unique<MultiTemplateJSON>(3)); };
  for (const auto& [name, bytes] : testing::tricky_inputs()) testing::expect_file_roundtrip(make, name, bytes);
  TempFile f(".ndjson");
  {
    auto w = f.writer();
    w.write("{\"id\":1,\"user\":\"ann\",\"ok\":true}\n{\"user\":\"b\\u00e9a\",\"id\":2}\n[0]\n"
            "{\"id\":3,\"user\":\"cid\",\"ok\":null}\n{\"id\":4}\n");
    w.close();
  }
  testing::expect_hostile_streams_refused(make, MultiTemplateJSON(2).encode(f.path()).streams);
}

}  // namespace
}  // namespace qel
