// compress: the verification gate, the raw alternative, the keep-queryable
// rule and the summary lines.
#include "container/compress.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "common/file_io.h"
#include <sys/stat.h>

#include "common/memory_budget.h"
#include "common/printed_forms.h"
#include "common/progress.h"
#include "common/task_pool.h"
#include "container/backends.h"
#include "container/coding_memory.h"
#include "container/held_input.h"
#include "container/integrity.h"
#include "container/output_target.h"
#include "container/raw_head_start.h"
#include "container/read_back.h"
#include "container/sha256.h"
#include "container/stream_table.h"
#include "container/summary_text.h"

namespace qel {
namespace {

bool is_queryable_domain(const std::string& domain) {
  return domain == "qcolumnar" || domain == "qjson" || domain == "qjson2";
}

// The gate's refusal, carried out of the structured side's job; the caller
// prints the refusal line once every job has ended.
struct GateRefusal {};

void stop_past_deadline(const CompressOptions& o) {
  if (o.deadline && std::chrono::steady_clock::now() >= *o.deadline)
    throw TimedOut("the time allowed for this compress ran out");
}

// The input's size for the progress line (0 when it is not a regular file).
std::uint64_t input_size_for_progress(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::string raw_container(std::string_view original, int backend, int preset, MemoryBudget* budget) {
  std::string raw = MAGIC;
  raw += static_cast<char>(RAW_ID);
  raw += static_cast<char>(static_cast<unsigned char>(backend));
  std::optional<MemoryBudget::Grant> grant;
  if (budget) grant.emplace(budget->acquire(backend_coding_memory(original.size(), backend, preset)));
  raw += _backend_compress(original, backend, preset);
  return raw;
}

std::uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                       const CompressOptions& o, std::ostream& out, const CodecFactory& codecs) {
  refuse_same_file(input_path, output_path);
  stop_past_deadline(o);
  struct stat existing {};
  if (o.new_output_only && ::lstat(output_path.c_str(), &existing) == 0) raise_os_error(EEXIST, output_path);
  CodecSettings settings;
  settings.template_csv = o.template_csv;
  settings.delimiter = o.delimiter;
  settings.quote_aware = o.quote_aware;
  settings.header = o.header;
  settings.continues = o.continues;
  settings.row_group = o.row_group;
  settings.bloom = o.bloom;
  settings.block_backend = o.block_backend;
  CodecPtr encoder = codecs(domain, settings);
  const auto start = std::chrono::steady_clock::now();
  // Held before the first read of the compress (the head start's included):
  // whatever reads it, the bytes encoded are vouched for only as the file's.
  const std::unique_ptr<HeldSource> held = o.hold_input ? hold_input_file(input_path) : nullptr;
  TaskPool& pool = TaskPool::shared();
  const bool queryable = is_queryable_domain(domain);
  // An input past the decode ceiling has no raw alternative: decompress
  // would refuse it. A queryable encoding kept on request is written
  // whatever the raw container's size; only the summary would name that size.
  const std::uint64_t expected_input = input_size_for_progress(input_path);
  bool raw_offered = expected_input <= o.decode_ceiling;
  bool raw_needed = raw_offered && !(queryable && o.keep_queryable && o.quiet);

  // The raw container's coding, the longest single step, starts before the
  // encode (or was started by the caller before it chose the codec); every
  // coding of the run shares its memory budget.
  std::shared_ptr<RawHeadStart> head = raw_needed && !o.max_lines ? o.raw_head_start : nullptr;
  if (raw_needed && !o.max_lines && !head) head = RawHeadStart::start(input_path, o.backend, o.preset);
  std::shared_ptr<MemoryBudget> own_budget;

  // Progress: three passes over the input, the encode, the coding of its
  // streams (stream by stream) and the raw alternative, the last two side by
  // side; the line's total is the input's size.
  enum Pass : unsigned { kEncodePass, kStreamsPass, kRawPass, kPasses };
  ProgressPasses progress(expected_input, kPasses);
  EncodeResult encoded = encoder->encode(input_path, o.max_lines);
  const std::string& original = encoded.original;
  progress.complete(kEncodePass);
  stop_past_deadline(o);
  // What the encode read decides (a pipe, a file that grew).
  if (original.size() > o.decode_ceiling) raw_offered = raw_needed = false;
  if (!raw_needed) progress.complete(kRawPass);
  if (!head)
    own_budget = std::make_shared<MemoryBudget>(side_by_side_coding_limit(
        backend_coding_memory(original.size(), o.backend, o.preset), 2 * original.size()));
  MemoryBudget& budget = head ? head->budget() : *own_budget;
  const AmbientCodingBudget ambient(own_budget);  // a head start made its own ambient

  std::string structured;
  std::string raw;
  const std::set<std::string> stored = encoder->stored_streams();
  // The gate's codec is made here, on the caller's thread (a factory may load
  // a module); a failure to make it is raised where the gate would have met it.
  CodecPtr decoder;
  std::exception_ptr decoder_error;
  try {
    decoder = codecs(domain, decoder_settings(o.delimiter));
  } catch (...) {
    decoder_error = std::current_exception();
  }
  // The structured container (pack, then the gate) and the raw container are
  // independent codings of the same input and run side by side; the error
  // raised is the one a serial run would meet first (the structured side's
  // before the raw side's).
  try {
    pool.run_indexed(raw_needed ? 2 : 1, [&](std::size_t job) {
      if (job == 1) {
        std::optional<std::string> ahead = head ? head->take(original, o.backend, o.preset) : std::nullopt;
        raw = ahead ? std::move(*ahead) : raw_container(original, o.backend, o.preset, &budget);
        progress.complete(kRawPass);
        return;
      }
      std::uint64_t stream_bytes = 0;
      for (const auto& entry : encoded.streams.entries()) stream_bytes += entry.second.size();
      auto stream_coded = [&](std::uint64_t length) {
        if (stream_bytes)
          progress.advance(kStreamsPass, static_cast<std::uint64_t>(static_cast<double>(progress.total()) *
                                                                    static_cast<double>(length) /
                                                                    static_cast<double>(stream_bytes)));
      };
      std::string body = pack(encoded.streams, o.preset, o.backend, stored, &budget, stream_coded).body;
      structured = MAGIC;
      structured += static_cast<char>(*codec_id_of(domain));
      structured += body;
      std::string().swap(body);
      progress.complete(kStreamsPass);
      // The gate: a codec that shares nothing with the encoder must give back
      // exactly the bytes the encoder promised.
      if (decoder_error) std::rethrow_exception(decoder_error);
      if (decoder->decode(unpack_as_decoder_reads(structured, 5, *decoder, domain)) != original) throw GateRefusal{};
    });
  } catch (const GateRefusal&) {
    progress_clear();
    out << "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n" << std::flush;
    throw ExitRequest{2};
  }
  // Every read of the input is over (the head start's too): the container
  // is the file's only when the file is still as it was held, and was read
  // whole unless the encode stopped at --max-lines on purpose.
  if (held) refuse_changed_input(*held, o.max_lines ? std::nullopt : std::optional<std::uint64_t>(original.size()));
  const bool raw_smaller = raw_needed && raw.size() < structured.size();
  const std::string* chosen = &structured;
  std::string label;
  if (raw_smaller && queryable && o.keep_queryable) {
    label = domain + " transform (kept queryable; raw would be " + with_commas_u(raw.size()) + " B)";
  } else if (raw_smaller) {
    chosen = &raw;
    label = "RAW-LZMA fallback";
    if (queryable && !o.quiet) {
      progress_clear();
      out << "  note: RAW fallback won on size -- this file will NOT be queryable in place "
             "(use keep_queryable/--keep-queryable to keep the queryable encoding)\n";
    }
  } else {
    label = domain + " transform";
  }
  std::string final_bytes = _append_integrity(*chosen, original);

  stop_past_deadline(o);
  OutputTarget target(output_path, o.new_output_only);
  target.write(final_bytes);
  target.commit();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  progress_clear();
  if (!o.quiet) {
    out << "[" << domain << "] " << shown_input_name(o.label, input_path) << "\n"
        << "  original : " << size_field(original.size()) << " bytes\n"
        << "  QEL     : " << size_field(final_bytes.size()) << " bytes  ("
        << ratio_text(final_bytes.size(), original.size()) << ")  [" << label << "]\n"
        << "  vs structured " << with_commas_u(structured.size()) << " / raw-lzma "
        << (raw_offered ? with_commas_u(raw.size())
                        : "none (input over the decode ceiling of " + with_commas_u(o.decode_ceiling) + " bytes)")
        << "\n"
        << "  stats    : " << repr_value(encoded.stats) << "\n"
        << "  LOSSLESS (byte-for-byte): True   (" << fixed(elapsed, 1) << "s)\n";
  }
  return final_bytes.size();
}

}  // namespace qel
