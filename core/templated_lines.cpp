// Stream frame of the template-numbered line codecs (see templated_lines.h).
#include "core/templated_lines.h"

#include "common/errors.h"
#include "core/byte_reader.h"
#include "core/varint.h"

namespace qel {

// Builds and reads the line frame. The writer gives each line one varint in tids: 0 sends the line
// to the verbatim stream, and any other id names a dictionary template. The reader checks meta,
// then walks tids line by line. It copies verbatim lines itself and passes templated ones to the
// codec's Expand.
void TemplatedLinesWriter::add_template_line(const std::string& tmpl) { append_varint(tids_, templates_.id_of(tmpl)); }

void TemplatedLinesWriter::add_verbatim_line(std::string_view line) {
  append_varint(tids_, 0);
  append_varint(verbatim_, line.size());
  verbatim_ += line;
  ++verbatim_lines_;
}

void TemplatedLinesWriter::put_leading_streams(StreamMap& streams, std::uint8_t version, std::uint64_t nlines,
                                               bool trailing_nl) const {
  std::string meta;
  meta += static_cast<char>(version);
  append_varint(meta, nlines);
  meta += static_cast<char>(trailing_nl ? 1 : 0);
  streams.set("meta", std::move(meta));
  if (!templates_.stream().empty()) streams.set("templates", templates_.stream());
  if (!tids_.empty()) streams.set("tids", tids_);
}

void TemplatedLinesWriter::put_verbatim_stream(StreamMap& streams) const {
  if (!verbatim_.empty()) streams.set("verbatim", verbatim_);
}

TemplatedLinesReader::TemplatedLinesReader(const StreamMap& streams, std::uint8_t version, std::uint64_t output_limit)
    : tids_(streams.get_or_empty("tids")),
      verbatim_(streams.get_or_empty("verbatim")),
      templates_(streams.get_or_empty("templates"), "templates"),
      output_limit_(output_limit) {
  ByteReader meta(streams.get_or_empty("meta"), "meta");
  if (meta.byte() != version) meta.fail("unknown format version");
  nlines_ = meta.varint();
  std::uint8_t trailing = meta.byte();
  if (trailing > 1) meta.fail("bad trailing-newline flag");
  meta.expect_end();
  trailing_nl_ = trailing == 1;
  // Every id takes at least one byte, so a line count above the byte count of tids cannot be met;
  // this refuses it before any output is built.
  if (nlines_ > tids_.size()) throw QELError("corrupt 'tids' stream: fewer template ids than lines");
}

std::string TemplatedLinesReader::decode(const Expand& expand) {
  ByteReader tids(tids_, "tids");
  ByteReader verbatim(verbatim_, "verbatim");
  std::string out;
  for (std::uint64_t n = 0; n < nlines_; ++n) {
    // The separator goes before each line after the first, so n lines get n-1 newlines, and the
    // final one comes only from the trailing flag.
    if (n) out += '\n';
    std::uint64_t tid = tids.varint();
    if (tid == 0) {
      out += verbatim.length_prefixed();
    } else {
      expand(out, tid, templates_.at(tid));
    }
    // One line adds at most what its streams hold, so checking per line
    // keeps the overshoot small.
    if (out.size() > output_limit_)
      throw QELError("decoded lines exceed the output limit of " + std::to_string(output_limit_) + " bytes");
  }
  if (trailing_nl_) out += '\n';
  // Ids or verbatim lines left over after the counted lines are refused, so the streams may hold
  // nothing the line count does not use.
  tids.expect_end();
  verbatim.expect_end();
  return out;
}

}  // namespace qel
