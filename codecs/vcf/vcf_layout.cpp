// Writing and reading the vcf codec's "meta" stream.
#include "codecs/vcf/vcf_layout.h"

#include <memory>
#include <tuple>

#include "common/errors.h"
#include "core/varint.h"

namespace qel::vcf {

namespace {

void append_token(std::string& out, std::string_view token) {
  append_varint(out, token.size());
  out.append(token);
}

// Reads a length-prefixed token; the length may run past the end, in which
// case the token is what remains and the position lands at the end.
std::string_view read_token(std::string_view bytes, std::size_t& position) {
  auto [length, after] = decode_varint(bytes, position);
  std::size_t available = bytes.size() - after;
  std::size_t taken = length < available ? static_cast<std::size_t>(length) : available;
  position = after + taken;
  return bytes.substr(after, taken);
}

bool read_flag(std::string_view bytes, std::size_t& position, const char* what) {
  if (position >= bytes.size()) throw IndexLookup(std::string("vcf meta ends before its ") + what + " byte");
  return bytes[position++] == 0x01;
}

}  // namespace

std::vector<std::string_view> split_newlines(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string write_meta(const Meta& meta) {
  std::string out;
  append_varint(out, meta.line_count);
  out += meta.trailing_nl ? '\x01' : '\x00';
  append_varint(out, meta.sample_count);
  out += meta.pos_delta ? '\x01' : '\x00';
  append_token(out, meta.ref_token);
  append_varint(out, meta.vocabulary.size());
  for (std::string_view token : meta.vocabulary) append_token(out, token);
  return out;
}

Meta read_meta(std::string_view bytes) {
  Meta meta;
  std::size_t position = 0;
  std::tie(meta.line_count, position) = decode_varint(bytes, position);
  meta.trailing_nl = read_flag(bytes, position, "final-newline");
  std::tie(meta.sample_count, position) = decode_varint(bytes, position);
  meta.pos_delta = read_flag(bytes, position, "POS-mode");
  meta.ref_token = read_token(bytes, position);
  auto [vocab_size, after] = decode_varint(bytes, position);
  position = after;
  // No reservation from the stored size: every token costs at least one byte,
  // so a damaged size ends at the buffer's end with the varint's error.
  for (std::uint64_t i = 0; i < vocab_size; ++i) meta.vocabulary.push_back(read_token(bytes, position));
  return meta;
}

namespace {

// The sparse genotype records of `records` structured lines: each a count of
// listed samples, then a sample-index difference and a vocabulary id for
// each.
class GenotypeRecords : public ReachWalk {
 public:
  explicit GenotypeRecords(std::uint64_t records) : records_left_(records) {}

 private:
  // A step is one varint: a record's count or one of its pairs' two values.
  void walk(Cursor& cursor) override {
    for (;;) {
      if (varints_left_ > 0) {
        cursor.varint();
        --varints_left_;
      } else {
        if (records_left_ == 0) return;
        varints_left_ = static_cast<unsigned __int128>(cursor.varint()) * 2;
        --records_left_;
      }
      cursor.end_step();
    }
  }

  std::uint64_t records_left_;
  unsigned __int128 varints_left_ = 0;
};

StreamLimit data_read_to(ReachOf reach) { return StreamLimit{DATA_STREAM_CEILING, nullptr, std::move(reach)}; }

}  // namespace

StreamLimits vcf_stream_limits() {
  using Sources = std::vector<const std::string*>;
  const std::string meta(META_STREAM), flags(FLAGS_STREAM);
  StreamLimits limits;
  limits.cap(meta).limit_by(std::string(FLAGS_STREAM), {meta}, [](const Sources& sources, const StoredLength&) {
    if (!sources[0]) return StreamLimit{};
    try {
      return read_first_bytes(decode_varint(*sources[0], 0).first);
    } catch (const Error&) {
      return StreamLimit{};  // cut short: the decoder reports it
    }
  });
  for (std::size_t c = 0; c < FIXED; ++c) {
    limits.limit_by(std::string(COLUMN_NAMES[c]), {meta, flags}, [c](const Sources& sources, const StoredLength&) {
      if (!sources[1]) return StreamLimit{DATA_STREAM_CEILING};
      const std::uint64_t structured = count_line_kinds(*sources[1]).other;
      if (c != POS_COL) return data_read_to(reach_texts(structured));
      try {
        if (sources[0] && read_meta(*sources[0]).pos_delta) return data_read_to(reach_varints(structured));
      } catch (const Error&) {
        return StreamLimit{DATA_STREAM_CEILING};
      }
      return data_read_to(reach_texts(structured));
    });
  }
  limits
      .limit_by(std::string(GT_STREAM), {flags},
                [](const Sources& flags, const StoredLength&) {
                  if (!flags[0]) return StreamLimit{DATA_STREAM_CEILING};
                  const std::uint64_t structured = count_line_kinds(*flags[0]).other;
                  return data_read_to([structured] { return std::make_unique<GenotypeRecords>(structured); });
                })
      .limit_by(std::string(VERBATIM_STREAM), {flags}, [](const Sources& flags, const StoredLength&) {
        if (!flags[0]) return StreamLimit{DATA_STREAM_CEILING};
        return data_read_to(reach_texts(count_line_kinds(*flags[0]).verbatim));
      });
  return limits;
}

}  // namespace qel::vcf
