// compress_stream: header, per-chunk encode/check/frame choice (a chunk's
// codings side by side on the pool while the next chunk is read, frames
// written in input order), closing digest and the summary lines.
#include "container/stream_compress.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/errors.h"
#include "common/memory_budget.h"
#include "common/printed_forms.h"
#include "common/progress.h"
#include "common/task_pool.h"
#include "common/task_window.h"
#include "container/backends.h"
#include "container/coding_memory.h"
#include "container/held_input.h"
#include "container/output_target.h"
#include "container/read_back.h"
#include "container/sha256.h"
#include "container/stream_table.h"
#include "container/summary_text.h"
#include "core/varint.h"

namespace qel {
namespace {

std::string streamable_list() {
  std::string text = "[";
  for (const auto& name : STREAMABLE) {  // std::set: already sorted
    if (text.size() > 1) text += ", ";
    text += repr_text(name);
  }
  return text + "]";
}

// A chunk's codings (its streams and its raw alternative) run on the pool
// while the next chunk is read; everything else of a chunk (its encode, the
// check that decodes it again, the frame's writing) runs on the reading
// thread, one chunk after another. A chunk's encode is what a serial run
// holds at its peak (a line codec's working memory is many times the chunk's
// bytes), so it never runs beside another chunk's encode or beside the
// codings; and the allocator keeps what a thread frees for that thread's next
// allocations, so heavy work that moved from worker to worker would hold a
// chunk's working memory once per worker. The codings are admitted side by
// side by the run's budget.
constexpr std::size_t kChunksInFlight = 1;

// One chunk and what becomes of it.
struct FrameWork {
  std::string chunk;
  StreamMap streams;  // the encode's, until packed
  std::string body;   // the packed table
  std::string raw;    // the raw coding, when offered
  bool raw_offered = false;
};

std::uint64_t input_size_for_progress(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Packs the encoded streams beside the raw coding of the chunk; the error
// raised is the one the serial order meets first (the packing's).
void code_frame(FrameWork& frame, const StreamCompressOptions& o, MemoryBudget& budget) {
  TaskPool::shared().run_indexed(frame.raw_offered ? 2 : 1, [&](std::size_t side) {
    if (side == 1) {
      MemoryBudget::Grant grant = budget.acquire(backend_coding_memory(frame.chunk.size(), o.backend, o.preset));
      frame.raw = _backend_compress(frame.chunk, o.backend, o.preset);
      return;
    }
    frame.body = pack(frame.streams, o.preset, o.backend, {}, &budget).body;
    frame.streams = StreamMap();  // the packed table holds them now
  });
}

// The frame's payload (without its length): the smaller of the two, or the
// raw one when the check failed. A chunk that failed its check goes out raw,
// exact by construction, so the container never loses data even though the
// run is refused; one too large for a raw frame cannot be stored at all.
std::string choose_payload(const FrameWork& frame, bool verified, const StreamCompressOptions& o) {
  if (!verified && !frame.raw_offered)
    throw QELError("a chunk of " + std::to_string(frame.chunk.size()) +
                   " bytes failed its check and is larger than a raw frame may hold (" +
                   std::to_string(o.decode_ceiling) + " bytes); try fewer --chunk-lines");
  std::string payload;
  if (frame.raw_offered && (!verified || frame.raw.size() + 1 < frame.body.size())) {
    payload.reserve(2 + frame.raw.size());
    payload += '\x01';
    payload += static_cast<char>(static_cast<unsigned char>(o.backend));
    payload += frame.raw;
  } else {
    payload.reserve(1 + frame.body.size());
    payload += '\x00';
    payload += frame.body;
  }
  return payload;
}

}  // namespace

std::uint64_t compress_stream(const std::string& domain, const StreamInput& input, const std::string& output_path,
                              const StreamCompressOptions& o, std::ostream& out, const CodecFactory& codecs) {
  if (!STREAMABLE.count(domain))
    throw InvalidValue("domain '" + domain + "' does not support streaming (use " + streamable_list() + ")");
  if (o.chunk_lines < 0)
    throw InvalidValue("chunk size must not be negative (got " + std::to_string(o.chunk_lines) + ")");
  if (input.path) refuse_same_file(*input.path, output_path);

  CodecSettings enc_settings;
  enc_settings.delimiter = o.delimiter;
  enc_settings.quote_aware = o.quote_aware;
  CodecPtr encoder = codecs(domain, enc_settings);
  CodecPtr decoder = codecs(domain, decoder_settings(o.delimiter));
  const auto start = std::chrono::steady_clock::now();

  std::uint64_t input_bytes = 0, frames = 0, raw_frames = 0;
  bool all_verified = true;
  Sha256 digest;
  OutputTarget target(output_path);
  std::string header = MAGIC_STREAM;
  header += static_cast<char>(*codec_id_of(domain));
  append_varint(header, static_cast<std::uint64_t>(o.chunk_lines));
  target.write(header);
  if (input.path) progress_expect(input_size_for_progress(*input.path));

  // A pipeline: chunks are read (and hashed) here, in order, while the
  // chunk before is coded on the pool; each is encoded, checked and written
  // here (see kChunksInFlight).
  std::optional<MemoryBudget> budget;
  TaskWindow window(kChunksInFlight);
  LineChunks chunks(input, static_cast<std::uint64_t>(o.chunk_lines));
  for (;;) {
    auto frame = std::make_shared<FrameWork>();
    bool more = false;
    try {
      more = chunks.next(frame->chunk);
    } catch (...) {
      window.drain();  // an earlier chunk's error is the one a serial run meets first
      throw;
    }
    if (!more) break;
    digest.update(frame->chunk);
    progress_advance(frame->chunk.size());
    window.drain();
    // The codings of the run share one budget, sized from the first chunk
    // (the chunks but the last have the same number of lines).
    if (!budget)
      budget.emplace(side_by_side_coding_limit(backend_coding_memory(frame->chunk.size(), o.backend, o.preset),
                                               frame->chunk.size()));
    // A raw frame is one back-end payload, refused by the decoder past the
    // ceiling: a larger chunk has no raw alternative.
    frame->raw_offered = frame->chunk.size() <= o.decode_ceiling;
    {
      auto [lines, trailing] = _chunk_to_lines(frame->chunk);
      frame->streams = std::move(encoder->encode_lines(lines, trailing).streams);
    }
    MemoryBudget* shared_budget = &*budget;
    auto job = [frame, shared_budget, &o] { code_frame(*frame, o, *shared_budget); };
    auto take_back = [frame, &decoder, &domain, &o, &target, &all_verified, &raw_frames, &input_bytes, &frames] {
      const bool verified = decoder->decode(unpack_as_decoder_reads(frame->body, 0, *decoder, domain)) == frame->chunk;
      if (!verified) all_verified = false;
      std::string payload = choose_payload(*frame, verified, o);
      if (payload[0] == '\x01') ++raw_frames;
      std::string length;
      append_varint(length, payload.size());
      target.write(length);
      target.write(payload);
      input_bytes += frame->chunk.size();
      ++frames;
      *frame = FrameWork();
    };
    window.start(frame->chunk.size(), std::move(job), std::move(take_back));
  }
  window.drain();
  // The frames are the file only when it is the file it was when first
  // read, unchanged, and they hold all of it: a file cut short, rewritten or
  // grown while it was read gets no closing digest (a container written
  // where it stands, such as standard output, then never decompresses).
  if (const HeldSource* held = chunks.held())
    refuse_changed_input(*held, chunks.bytes_read(),
                         target.is_direct() ? "the output " + repr_text(output_path) +
                                                  " ends without its closing digest and never decompresses"
                                            : NOTHING_WRITTEN);
  target.write(digest.digest());
  target.write(INTEG_MAGIC);
  target.commit();
  const std::uint64_t size = target.bytes_written();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::string name = "stream";
  if (o.label && !o.label->empty())
    name = *o.label;
  else if (input.path)
    name = std::filesystem::path(*input.path).filename().string();
  progress_clear();
  out << "[" << domain << "/stream] " << name << "\n"
      << "  original : " << size_field(input_bytes) << " bytes   (" << frames << " frames x "
      << with_commas(o.chunk_lines) << " lines, " << raw_frames << " raw-fallback)\n"
      << "  QEL     : " << size_field(size) << " bytes  ("
      << ratio_text(size, input_bytes) << ")\n"
      << "  LOSSLESS (byte-for-byte): " << (all_verified ? "True" : "False") << "   (" << fixed(elapsed, 1)
      << "s, peak memory ~ one chunk)\n";
  if (!all_verified) {
    out << "  !! REFUSING TO TRUST THIS OUTPUT\n" << std::flush;
    throw ExitRequest{2};
  }
  return size;
}

}  // namespace qel
