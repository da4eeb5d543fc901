// compress: the verification gate, the raw alternative, the keep-queryable
// rule and the summary lines.
#include "container/compress.h"

#include <chrono>
#include <filesystem>

#include "common/printed_forms.h"
#include "container/backends.h"
#include "container/integrity.h"
#include "container/output_target.h"
#include "container/stream_table.h"
#include "container/summary_text.h"

namespace qel {
namespace {

bool is_queryable_domain(const std::string& domain) {
  return domain == "qcolumnar" || domain == "qjson" || domain == "qjson2";
}

}  // namespace

std::string raw_container(std::string_view original, int backend, int preset) {
  std::string raw = MAGIC;
  raw += static_cast<char>(RAW_ID);
  raw += static_cast<char>(static_cast<unsigned char>(backend));
  raw += _backend_compress(original, backend, preset);
  return raw;
}

std::uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                       const CompressOptions& o, std::ostream& out, const CodecFactory& codecs) {
  refuse_same_file(input_path, output_path);
  CodecSettings settings;
  settings.template_csv = o.template_csv;
  settings.delimiter = o.delimiter;
  settings.quote_aware = o.quote_aware;
  settings.row_group = o.row_group;
  settings.bloom = o.bloom;
  settings.block_backend = o.block_backend;
  CodecPtr encoder = codecs(domain, settings);
  const auto start = std::chrono::steady_clock::now();

  EncodeResult encoded = encoder->encode(input_path, o.max_lines);
  const std::string& original = encoded.original;
  std::string body = pack(encoded.streams, o.preset, o.backend, encoder->stored_streams()).body;
  std::string structured = MAGIC;
  structured += static_cast<char>(*codec_id_of(domain));
  structured += body;

  // The gate: a codec that shares nothing with the encoder must give back
  // exactly the bytes the encoder promised.
  CodecPtr decoder = codecs(domain, decoder_settings(o.delimiter));
  if (decoder->decode(unpack(body)) != original) {
    out << "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n" << std::flush;
    throw ExitRequest{2};
  }

  std::string raw = raw_container(original, o.backend, o.preset);
  const bool queryable = is_queryable_domain(domain);
  const std::string* chosen = &structured;
  std::string label;
  if (raw.size() < structured.size() && queryable && o.keep_queryable) {
    label = domain + " transform (kept queryable; raw would be " + with_commas_u(raw.size()) + " B)";
  } else if (raw.size() < structured.size()) {
    chosen = &raw;
    label = "RAW-LZMA fallback";
    if (queryable && !o.quiet)
      out << "  note: RAW fallback won on size -- this file will NOT be queryable in place "
             "(use keep_queryable/--keep-queryable to keep the queryable encoding)\n";
  } else {
    label = domain + " transform";
  }
  std::string final_bytes = _append_integrity(*chosen, original);

  OutputTarget target(output_path);
  target.write(final_bytes);
  target.commit();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (!o.quiet) {
    out << "[" << domain << "] " << std::filesystem::path(input_path).filename().string() << "\n"
        << "  original : " << size_field(original.size()) << " bytes\n"
        << "  QEL     : " << size_field(final_bytes.size()) << " bytes  ("
        << ratio_text(final_bytes.size(), original.size()) << ")  [" << label << "]\n"
        << "  vs structured " << with_commas_u(structured.size()) << " / raw-lzma " << with_commas_u(raw.size())
        << "\n"
        << "  stats    : " << repr_value(encoded.stats) << "\n"
        << "  LOSSLESS (byte-for-byte): True   (" << fixed(elapsed, 1) << "s)\n";
  }
  return final_bytes.size();
}

}  // namespace qel
