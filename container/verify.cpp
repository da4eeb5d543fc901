// verify: the in-memory round trip and its one result line.
#include "container/verify.h"

#include <algorithm>
#include <filesystem>

#include "common/printed_forms.h"
#include "container/read_back.h"
#include "container/stream_table.h"

namespace qel {

// Builds an encoder from the options and packs its streams at the preset. A second codec reads
// them back through unpack_as_decoder_reads, and the result is compared with the encoder's own
// copy of the input. A match returns true. A mismatch prints the first differing window and throws
// ExitRequest{2}, so false is never returned.
bool verify(const std::string& domain, const std::string& input_path, const VerifyOptions& o, std::ostream& out,
            const CodecFactory& codecs) {
  CodecSettings settings;
  settings.template_csv = o.template_csv;
  settings.delimiter = o.delimiter;
  settings.quote_aware = o.quote_aware;
  CodecPtr encoder = codecs(domain, settings);
  EncodeResult encoded = encoder->encode(input_path, o.max_lines);
  // Always xz at the preset, stored streams ignored: the figure is comparable
  // across codecs and back-end choices.
  std::string body = pack(encoded.streams, o.preset).body;
  // The decoder is a separate object built from decoder_settings rather than from the encoder's
  // settings, so the check shows the streams decode without anything carried over from the
  // encoder.
  CodecPtr decoder = codecs(domain, decoder_settings(o.delimiter));
  std::string decoded = decoder->decode(unpack_as_decoder_reads(body, 0, *decoder, domain));
  const std::string& original = encoded.original;
  const bool ok = decoded == original;
  out << "[" << domain << "] " << std::filesystem::path(input_path).filename().string()
      << ": original=" << with_commas_u(original.size()) << "  qel=" << with_commas_u(body.size() + 5)
      << "  LOSSLESS=" << (ok ? "True" : "False") << "\n";
  if (ok) return true;
  // Only positions both strings have are compared: when one is a prefix of the other, no diff line
  // is printed, only the result line.
  const std::size_t shorter = std::min(original.size(), decoded.size());
  for (std::size_t i = 0; i < shorter; ++i) {
    if (original[i] == decoded[i]) continue;
    // The window is up to 30 bytes either side of the difference, clipped at each string's end.
    // For example, a difference at i = 100 shows bytes 70..129, and one at i = 10 shows bytes
    // 0..39.
    const std::size_t lo = i > 30 ? i - 30 : 0;
    auto window = [&](const std::string& s) {
      return repr_bytes(std::string_view(s).substr(lo, std::min(s.size(), i + 30) - lo));
    };
    out << "  first diff @ " << i << ": " << window(original) << " vs " << window(decoded) << "\n";
    break;
  }
  // Flushed before the throw so the printed lines are out before the exit request unwinds.
  out << std::flush;
  throw ExitRequest{2};
}

}  // namespace qel
