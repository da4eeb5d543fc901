// decompress_stream: frame walking, raw and structured frames, the digest.
#include "container/stream_decompress.h"

#include <exception>
#include <vector>

#include "common/errors.h"
#include "common/progress.h"
#include "common/task_pool.h"
#include "container/backends.h"
#include "container/constants.h"
#include "container/digesting_writer.h"
#include "container/output_target.h"
#include "container/sha256.h"
#include "container/stream_table.h"
#include "core/varint.h"

namespace qel {

namespace {

// A run of structured frames read off the container, decoded side by side.
struct FrameBatch {
  std::vector<std::string_view> tables;  // each frame's stream table
  std::vector<std::string> decoded;
  std::vector<std::exception_ptr> errors;
};

}  // namespace

void decompress_stream(std::string_view blob, const std::string& output_path,
                       const std::optional<std::string>& expected, std::ostream& out, const CodecFactory& codecs) {
  if (blob.size() < 5) throw IndexLookup("index out of range");
  const int id = static_cast<unsigned char>(blob[4]);
  std::optional<std::string> domain = domain_of_id(id);
  if (!domain) throw QELError("unknown codec id " + std::to_string(id));
  if (!expected) throw QELError("stream container has no closing digest (file cut short?); nothing written");
  std::size_t pos = decode_varint(blob, 5).second;  // lines per chunk: not needed to decode

  // Up to one structured frame per thread decodes at once, each slot with a
  // codec of its own (made from the domain alone, as every decoder is), while
  // the frames before them are hashed and written in order.
  TaskPool& pool = TaskPool::shared();
  const std::size_t slots = pool.threads();
  std::vector<CodecPtr> slot_codecs;
  slot_codecs.push_back(codecs(*domain, CodecSettings{}));
  const StreamLimits limits = slot_codecs.front()->stream_limits();

  OutputTarget target(output_path);
  DigestingWriter writer(&target);
  FrameBatch batch;
  // Decodes the gathered frames and hands them on in order; the first
  // failing frame's error is raised once the frames before it are out, as
  // when each frame is decoded and written in turn.
  auto drain = [&] {
    const std::size_t n = batch.tables.size();
    if (n == 0) return;
    while (slot_codecs.size() < n) slot_codecs.push_back(codecs(*domain, CodecSettings{}));
    batch.decoded.assign(n, std::string());
    batch.errors.assign(n, nullptr);
    pool.run_indexed(n, [&](std::size_t i) {
      try {
        batch.decoded[i] = slot_codecs[i]->decode(unpack(batch.tables[i], 0, limits));
      } catch (...) {
        batch.errors[i] = std::current_exception();
      }
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (batch.errors[i]) writer.fail_with(batch.errors[i]);
      writer.add(std::move(batch.decoded[i]));
    }
    batch.tables.clear();
  };

  // The frames are read off in turn; a damaged frame header is raised only
  // once every frame before it is decoded and out, as in a serial walk.
  std::exception_ptr header_error;
  while (pos < blob.size()) {
    std::string_view frame;
    try {
      auto [n, after] = decode_varint(blob, pos);
      pos = after;
      if (n == 0 || n > blob.size() - pos) throw QELError("frame length out of range");
      frame = blob.substr(pos, n);
      pos += n;
      if (frame[0] == 1 && frame.size() < 2) throw QELError("truncated raw frame");
    } catch (...) {
      header_error = std::current_exception();
      break;
    }
    if (frame[0] == 1) {
      // Raw frames decode in pieces, in turn: a frame's declared size never
      // decides how much memory is held.
      drain();
      progress_advance(frame.size());
      try {
        _backend_decompress_to(frame.substr(2), static_cast<unsigned char>(frame[1]),
                               [&](std::string_view piece) { writer.add(piece); });
      } catch (...) {
        writer.fail_with(std::current_exception());
      }
    } else {
      progress_advance(frame.size());
      batch.tables.push_back(frame.substr(1));
      if (batch.tables.size() >= slots) drain();
    }
  }
  drain();
  if (header_error) writer.fail_with(header_error);
  const std::string digest = writer.finish();
  progress_clear();
  out << "[" << *domain << "/stream] decompressed -> " << output_path << "\n";
  if (digest != *expected) {
    // Not committed: the temporary file goes away and the user's file stays.
    throw QELError("INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded");
  }
  target.commit();
  out << "  integrity: SHA-256 verified (decode == original)\n";
}

}  // namespace qel
