// Queryable streaming compress: encode_streaming (which codes its blocks on
// the shared task pool while it reads), pack, gate against the re-read input
// (decoded side by side), trailer, one write, summary.
#include "container/queryable_stream_compress.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/progress.h"
#include "common/replayable_input.h"
#include "container/held_input.h"
#include "container/integrity.h"
#include "container/output_target.h"
#include "container/read_back.h"
#include "container/stream_table.h"
#include "container/summary_text.h"

namespace qel {

std::uint64_t compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                           const std::string& output_path, const QueryableStreamOptions& o,
                                           std::ostream& out, const CodecFactory& codecs) {
  refuse_same_file(input_path, output_path);
  // The encode and the gate each read the input: a regular file is held
  // from before the first, so that both read the file as it was held; a
  // pipe is read once, here.
  const std::unique_ptr<HeldSource> held = hold_input_file(input_path);
  const ReplayableInput input(input_path);
  // Bloom filters and the block back-end keep their defaults.
  CodecSettings settings;
  settings.delimiter = o.delimiter;
  settings.quote_aware = o.quote_aware;
  settings.header = o.header;
  settings.row_group = o.row_group;
  CodecPtr encoder = codecs(domain, settings);
  const auto start = std::chrono::steady_clock::now();
  // Progress: two passes over the input, the encode, then the gate; the
  // line's total is the input's size.
  struct stat st;
  const std::uint64_t expected_input =
      ::stat(input_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  enum Pass : unsigned { kEncodePass, kGatePass, kPasses };
  ProgressPasses progress(expected_input, kPasses);

  EncodeResult encoded = encoder->encode_streaming(input.path(), o.row_group);
  progress.complete(kEncodePass);
  std::string body = pack(encoded.streams, o.preset, o.backend, encoder->stored_streams()).body;
  encoded.streams = StreamMap();  // the packed table now holds them
  std::string container = MAGIC;
  container += static_cast<char>(*codec_id_of(domain));
  container += body;

  // The gate checks against the file itself, never against what the codec
  // says it read, and only once the file is known to be as it was when the
  // encode began: a file changed in between is named as such, never taken
  // for a failed encoding.
  std::string original = held ? read_open_file(held->fd(), input_path) : read_file(input.path());
  if (held) refuse_changed_input(*held, original.size());
  CodecPtr decoder = codecs(domain, decoder_settings(o.delimiter));
  if (decoder->decode(unpack_as_decoder_reads(body, 0, *decoder, domain)) != original) {
    progress_clear();
    out << "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n" << std::flush;
    throw ExitRequest{2};
  }
  std::string final_bytes = _append_integrity(container, original);

  OutputTarget target(output_path);
  target.write(final_bytes);
  target.commit();
  const std::uint64_t input_size = file_size(input.path());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  progress.complete(kGatePass);
  progress_clear();
  out << "[" << domain << " stream] " << shown_input_name(o.label, input_path) << "\n"
      << "  original : " << size_field(input_size) << " bytes\n"
      << "  QEL     : " << size_field(final_bytes.size()) << " bytes  (" << ratio_text(final_bytes.size(), input_size)
      << ")  [bounded-memory]\n"
      << "  stats    : " << repr_value(encoded.stats) << "\n"
      << "  LOSSLESS (byte-for-byte): True   (" << fixed(elapsed, 1) << "s)\n";
  return final_bytes.size();
}

}  // namespace qel
