// Bytes that a decoder never reads: flag bytes past the line count, texts and
// values no line takes, tape and genotype bytes after the last line's, bytes
// after the last rule, length or vocabulary token. Containers whose streams
// carry them, built by hand around the encoder's streams, decode to the
// encoder's text, whole-file and chunk by chunk; a small stream whose surplus
// passes its ceiling is still refused.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "common/errors.h"
#include "common/file_io.h"
#include "container/backends.h"
#include "container/constants.h"
#include "container/decompress.h"
#include "container/integrity.h"
#include "container/registry.h"
#include "container/stream_table.h"
#include "core/varint.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ScratchDir;
using Surplus = std::function<void(StreamMap&)>;

const std::string kNdjson =
    "{\"a\":1,\"b\":\"x\"}\nnot json\n{\"a\":2,\"b\":\"y\"}\n{\"actor\":{\"login\":\"ab\",\"display_login\":\"ab\"}}\n";
const std::string kVcf =
    "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC\n"
    "1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0|0\t0|1\t0|0\n1\t250\trs7\tC\tT\t.\tPASS\tDP=3\tGT\t0|0\t0|0\t1|1\n";
// A POS that is not canonical keeps the chunk's POS column as text.
const std::string kVcfTextPos = "#h\n1\t0100\t.\tA\tG\t.\t.\t.\tGT\t0|0\t1|1\n2\t7\t.\tA\tG\t.\t.\t.\tGT\t0|1\t0|0";
const std::string kDocument = "{\"a\": 1, \"b\": [true, null], \"a\": 2}\n";

Surplus append(const std::string& stream, const std::string& bytes) {
  return [=](StreamMap& streams) { streams[stream] += bytes; };
}

// One more leaf text at the end of the first value column, its length in
// "value_index" grown to match: a value no token asks for.
Surplus extra_leaf(const std::string& leaf) {
  return [=](StreamMap& streams) {
    const std::string& index = streams["value_index"];
    auto [columns, at] = decode_varint(index, 0);
    ASSERT_GT(columns, 0u);
    auto [first_length, after] = decode_varint(index, at);
    std::string grown = encode_varint(columns) + encode_varint(first_length + leaf.size()) + index.substr(after);
    streams["value_index"] = grown;
    streams["values"].insert(first_length, leaf);
  };
}

Surplus all_of(std::vector<Surplus> parts) {
  return [=](StreamMap& streams) {
    for (const Surplus& part : parts) part(streams);
  };
}

std::string table_of(const StreamMap& streams, int backend = B_XZ) { return pack(streams, 0, backend).body; }

// A whole-file container of the encoder's streams for `input`, with `surplus`.
std::string whole_file(const std::string& domain, const std::string& input, const Surplus& surplus,
                       int backend = B_XZ) {
  ScratchDir dir;
  EncodeResult encoded = make_codec(domain)->encode(dir.write("in", input));
  surplus(encoded.streams);
  return _append_integrity(MAGIC + static_cast<char>(*codec_id_of(domain)) + table_of(encoded.streams, backend), input);
}

// A stream container of two-line chunks, each chunk's streams with `surplus`.
std::string chunked(const std::string& domain, const std::string& input, const Surplus& surplus) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = input.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(input.substr(start, lf - start));
  const bool trailing_nl = start == input.size();
  if (!trailing_nl) lines.push_back(input.substr(start));
  std::string body = MAGIC_STREAM + static_cast<char>(*codec_id_of(domain)) + encode_varint(2);
  for (std::size_t first = 0; first < lines.size(); first += 2) {
    const std::vector<std::string> chunk(lines.begin() + first, lines.begin() + std::min(first + 2, lines.size()));
    const bool last = first + 2 >= lines.size();
    LinesResult encoded = make_codec(domain)->encode_lines(chunk, last ? trailing_nl : true);
    surplus(encoded.streams);
    const std::string frame = '\0' + table_of(encoded.streams);
    body += encode_varint(frame.size()) + frame;
  }
  return _append_integrity(body, input);
}

// What decompress writes, or its error.
std::string decompressed(const std::string& container) {
  ScratchDir dir;
  std::ostringstream report;
  try {
    decompress(dir.write("in.qel", container), dir.file("out"), report);
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
  return read_file(dir.file("out"));
}

// The streams as the container reads them for the codec's decoder: surplus
// that the decoder's reads end before is not kept.
StreamMap streams_read(const std::string& domain, const StreamMap& streams) {
  return unpack(table_of(streams), 0, make_codec(domain)->stream_limits());
}

struct Case {
  const char* what;
  std::string domain;
  const std::string* input;
  Surplus surplus;
  bool dropped = true;  // none of the surplus is kept
};

std::vector<Case> cases() {
  const std::string leaf_past_last = std::string("\x00\x63", 2);  // a stored leaf of column 99
  std::vector<Case> list = {
      {"json meta: bytes after the final-newline byte", "json", &kNdjson, append("meta", "\x05\x05")},
      {"json flags: bytes past the line count", "json", &kNdjson, append("flags", std::string("\x01\x00\x01", 3))},
      {"json tape: tokens after the last line's", "json", &kNdjson, append("tape", leaf_past_last)},
      {"json rules: bytes after the last rule", "json", &kNdjson, append("rules", "\x02\xff")},
      {"json value_index: bytes after the last length", "json", &kNdjson, append("value_index", "\x7f\x7f")},
      {"json values: a leaf text after the last one used", "json", &kNdjson, extra_leaf("\n\"z\""), false},
      {"json values: bytes after the last blob", "json", &kNdjson, append("values", std::string("\0\"zz\"", 5))},
      {"json verbatim: lines after the last one used", "json", &kNdjson, append("verbatim", "\nnot read")},
      {"json: every stream at once", "json", &kNdjson,
       all_of({append("meta", "\x05"), append("flags", "\x01"), append("tape", leaf_past_last), append("rules", "\x02"),
               extra_leaf("\n7"), append("value_index", "\x03"), append("values", std::string("\0z", 2)),
               append("verbatim", "\nx")}),
       false},
      // A small stream read whole, surplus and all.
      {"vcf meta: bytes after the last vocabulary token", "vcf", &kVcf, append("meta", "\x09\x09"), false},
      {"vcf flags: bytes past the line count", "vcf", &kVcf, append("flags", std::string("\x01\x00\x01", 3))},
      {"vcf pos: delta values no line takes", "vcf", &kVcf, append("pos", encode_signed_varint(-7))},
      {"vcf pos: text values no line takes", "vcf", &kVcfTextPos, append("pos", "\n0005")},
      {"vcf gt: bytes after the last record", "vcf", &kVcf, append("gt", "\x01\x00\x09")},
      {"vcf verbatim: lines after the last one used", "vcf", &kVcf, append("verbatim", "\n##not read")},
  };
  std::vector<Surplus> every_vcf_stream = {append("meta", "\x09"), append("flags", "\x01"),
                                           append("pos", encode_signed_varint(3)), append("gt", "\x02"),
                                           append("verbatim", "\nx")};
  for (const char* column : {"chrom", "id", "ref", "alt", "qual", "filter", "info", "format"}) {
    list.push_back({column, "vcf", &kVcf, append(column, "\nnot read")});
    every_vcf_stream.push_back(append(column, "\nx"));
  }
  list.push_back({"vcf: every stream at once", "vcf", &kVcf, all_of(every_vcf_stream), false});
  return list;
}

TEST(SurplusStreams, AreIgnoredWholeFileAndChunkByChunk) {
  for (const Case& c : cases()) {
    EXPECT_EQ(decompressed(whole_file(c.domain, *c.input, c.surplus)), *c.input) << c.what;
    EXPECT_EQ(decompressed(chunked(c.domain, *c.input, c.surplus)), *c.input) << c.what << " (chunked)";
  }
}

TEST(SurplusStreams, AreNotKeptPastTheDecodersReads) {
  for (const Case& c : cases()) {
    if (!c.dropped) continue;
    ScratchDir dir;
    const EncodeResult encoded = make_codec(c.domain)->encode(dir.write("in", *c.input));
    StreamMap with_surplus = encoded.streams;
    c.surplus(with_surplus);
    EXPECT_EQ(streams_read(c.domain, with_surplus).entries(), encoded.streams.entries()) << c.what;
  }
}

TEST(SurplusStreams, AreIgnoredInADocument) {
  const std::vector<std::pair<const char*, Surplus>> document_cases = {
      {"colids: markers past the skeleton's last", append("colids", "\x09")},
      {"values: a value after the last one used", extra_leaf("\n3")},
      {"values: bytes after the last chunk", append("values", "zz")},
      {"value_index: bytes after the last length", append("value_index", "\x05")},
  };
  for (const auto& [what, surplus] : document_cases)
    EXPECT_EQ(decompressed(whole_file("jsondoc", kDocument, surplus)), kDocument) << what;

  // Bytes past the reads of the decoder are not kept.
  ScratchDir dir;
  const EncodeResult encoded = make_codec("jsondoc")->encode(dir.write("in", kDocument));
  StreamMap with_surplus = encoded.streams;
  for (const Surplus& past_the_reads : {document_cases[0].second, document_cases[2].second, document_cases[3].second})
    past_the_reads(with_surplus);
  EXPECT_EQ(streams_read("jsondoc", with_surplus).entries(), encoded.streams.entries());
}

// Surplus is decoded only to be measured: a flag stream may run 64 MiB past
// its line count and no further.
TEST(SurplusStreams, FlagsPastTheSmallStreamCeilingAreRefused) {
  constexpr std::uint64_t kAllowance = 64ULL << 20;
  for (const auto& [domain, input] : {std::pair{"json", &kNdjson}, std::pair{"vcf", &kVcf}}) {
    const std::uint64_t lines = 4;
    auto flags_with_surplus = [&](std::uint64_t surplus) {
      return [=](StreamMap& streams) {
        const std::string flags = streams["flags"] + std::string(surplus, '\x01');
        streams["flags"] = flags;
      };
    };
    EXPECT_EQ(decompressed(whole_file(domain, *input, flags_with_surplus(kAllowance), B_ZSTD)), *input) << domain;
    EXPECT_EQ(decompressed(whole_file(domain, *input, flags_with_surplus(kAllowance + 1), B_ZSTD)),
              "error: stream 'flags' decodes to more than " + std::to_string(lines + kAllowance) + " bytes")
        << domain;
  }
}

}  // namespace
}  // namespace qel
