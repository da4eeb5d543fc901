// compress_stream: header, per-chunk encode/check/frame choice (chunks coded
// side by side, frames written in input order), closing digest and the
// summary lines.
#include "container/stream_compress.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/memory_budget.h"
#include "common/progress.h"
#include "common/task_pool.h"
#include "common/task_window.h"
#include "common/printed_forms.h"
#include "container/backends.h"
#include "container/coding_memory.h"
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

// Chunks coded at once: a few, so that memory stays bounded by a few chunks
// (the codings' own memory is admitted by the run's budget besides).
std::size_t chunks_in_flight() {
  const std::size_t threads = TaskPool::shared().threads();
  return threads <= 1 ? 1 : std::min<std::size_t>(threads, 4);
}
constexpr std::uint64_t kBytesInFlight = std::uint64_t{512} << 20;

struct CodecPair {
  CodecPtr encoder, decoder;
};

// One chunk and what becomes of it: the frame's payload and how it was made.
struct FrameWork {
  std::string chunk;
  std::string payload;  // without its length
  bool verified = true;
  bool raw = false;
};

std::uint64_t input_size_for_progress(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Encode, pack and check the chunk, and code it raw, the two sides at once;
// then the smaller frame, or the raw one when the check failed. The error
// raised is the one the serial order meets first (the structured side's).
void make_frame(FrameWork& frame, CodecPair& codecs, const std::string& domain, const StreamCompressOptions& o,
                MemoryBudget& budget) {
  const std::string& chunk = frame.chunk;
  std::string body, raw;
  // A raw frame is one back-end payload, refused by the decoder past the
  // ceiling: a larger chunk has no raw alternative.
  const bool raw_offered = chunk.size() <= o.decode_ceiling;
  TaskPool::shared().run_indexed(raw_offered ? 2 : 1, [&](std::size_t side) {
    if (side == 1) {
      MemoryBudget::Grant grant = budget.acquire(backend_coding_memory(chunk.size(), o.backend, o.preset));
      raw = _backend_compress(chunk, o.backend, o.preset);
      return;
    }
    auto [lines, trailing] = _chunk_to_lines(chunk);
    LinesResult encoded = codecs.encoder->encode_lines(lines, trailing);
    std::vector<std::string>().swap(lines);
    body = pack(encoded.streams, o.preset, o.backend, {}, &budget).body;
    encoded.streams = StreamMap();  // the packed table holds them now
    frame.verified = codecs.decoder->decode(unpack_as_decoder_reads(body, 0, *codecs.decoder, domain)) == chunk;
  });
  // A chunk that failed its check goes out raw, exact by construction, so
  // the container never loses data even though the run is refused; one too
  // large for a raw frame cannot be stored at all.
  if (!frame.verified && !raw_offered)
    throw QELError("a chunk of " + std::to_string(chunk.size()) + " bytes failed its check and is larger than a raw " +
                   "frame may hold (" + std::to_string(o.decode_ceiling) + " bytes); try fewer --chunk-lines");
  if (raw_offered && (!frame.verified || raw.size() + 1 < body.size())) {
    frame.payload.reserve(2 + raw.size());
    frame.payload += '\x01';
    frame.payload += static_cast<char>(static_cast<unsigned char>(o.backend));
    frame.payload += raw;
    frame.raw = true;
  } else {
    frame.payload.reserve(1 + body.size());
    frame.payload += '\x00';
    frame.payload += body;
  }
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

  // A pipeline: chunks are read (and hashed) here, in order; each is encoded,
  // packed, checked and coded raw on the pool, a few chunks at a time; the
  // frames are written here in input order. Every chunk in flight has its
  // own encoder and decoder, since codec objects are not shared between
  // threads (each encode_lines call stands alone, so the bytes are the same).
  const std::size_t in_flight = chunks_in_flight();
  std::vector<std::shared_ptr<CodecPair>> idle_codecs;
  idle_codecs.push_back(std::make_shared<CodecPair>(CodecPair{std::move(encoder), std::move(decoder)}));
  std::optional<MemoryBudget> budget;
  TaskWindow window(in_flight, kBytesInFlight);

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
    // The codings of the run share one budget, sized from the first chunk
    // (the chunks but the last have the same number of lines).
    if (!budget)
      budget.emplace(side_by_side_coding_limit(backend_coding_memory(frame->chunk.size(), o.backend, o.preset),
                                               frame->chunk.size()));
    if (idle_codecs.empty())
      idle_codecs.push_back(std::make_shared<CodecPair>(
          CodecPair{codecs(domain, enc_settings), codecs(domain, decoder_settings(o.delimiter))}));
    std::shared_ptr<CodecPair> pair = std::move(idle_codecs.back());
    idle_codecs.pop_back();
    MemoryBudget* shared_budget = &*budget;
    const std::uint64_t bytes = frame->chunk.size();
    auto job = [frame, pair, shared_budget, &domain, &o] { make_frame(*frame, *pair, domain, o, *shared_budget); };
    auto take_back = [frame, pair, &idle_codecs, &target, &all_verified, &raw_frames, &input_bytes, &frames] {
      idle_codecs.push_back(pair);
      if (!frame->verified) all_verified = false;
      if (frame->raw) ++raw_frames;
      std::string length;
      append_varint(length, frame->payload.size());
      target.write(length);
      target.write(frame->payload);
      input_bytes += frame->chunk.size();
      ++frames;
      progress_advance(frame->chunk.size());
      std::string().swap(frame->payload);
      std::string().swap(frame->chunk);
    };
    window.start(bytes, std::move(job), std::move(take_back));
  }
  window.drain();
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
