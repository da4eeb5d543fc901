// decompress: the fixed dispatch order (length, stream magic, whole-file
// magic, bundle, raw, codec table) and the trailer check.
#include "container/decompress.h"

#include <algorithm>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/module_loader.h"
#include "common/printed_forms.h"
#include "common/progress.h"
#include "common/replayable_input.h"
#include "common/task_pool.h"
#include "container/backends.h"
#include "container/constants.h"
#include "container/digesting_writer.h"
#include "container/integrity.h"
#include "container/module_entries.h"
#include "container/output_target.h"
#include "container/sha256.h"
#include "container/stream_decompress.h"
#include "container/stream_table.h"
#include "container/summary_lines.h"

namespace qel {
namespace {

// Writes `data`, prints the status line and checks the trailer. A regular
// file is checked before it is renamed into place, so a mismatch never
// replaces what the user had; a direct target is checked before any byte is
// sent to it.
void write_checked(const std::string& data, const std::optional<std::string>& expected, const OutputPlace& output,
                   const std::string& status_line, std::ostream& out, std::uint64_t shown_total) {
  OutputTarget target(output);
  SummaryLines summary(out);
  summary.after([&] {
    if (target.is_direct()) {
      progress_clear();
      summary.lines() << status_line << "\n";
      _verify_integrity(data, expected, std::string(), summary.lines());
      summary.checked();
      target.write(data);
    } else {
      // The digest is computed while the file is written, piece by piece so
      // that the progress line follows the writing.
      std::string digest;
      TaskPool::Handle hashing = TaskPool::shared().submit([&] {
        if (expected) digest = sha256(data);
      });
      constexpr std::size_t kWritePiece = 8u << 20;
      std::uint64_t shown = 0;
      for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min(kWritePiece, data.size() - at);
        target.write(std::string_view(data).substr(at, n));
        at += n;
        const auto now_shown = static_cast<std::uint64_t>(static_cast<double>(shown_total) * static_cast<double>(at) /
                                                          static_cast<double>(data.size()));
        progress_advance(now_shown - shown);
        shown = now_shown;
      }
      hashing.wait();
      progress_clear();
      summary.lines() << status_line << "\n";
      _verify_digest(digest, expected, target.writing_path(), summary.lines());
      summary.checked();
    }
    target.commit();
  });
}

// A raw payload decodes in pieces straight to the output and the digest, so
// memory stays flat whatever the payload expands to; each block is hashed
// and written while the next one decodes. A regular file is put in place
// only when the digest matches; a direct target is sent nothing until a
// first decoding pass has checked the digest, then the payload is decoded
// again into it.
void decompress_raw(std::string_view payload, int backend, const std::optional<std::string>& expected,
                    const OutputPlace& output, std::ostream& out) {
  OutputTarget target(output);
  std::uint64_t size = 0;
  std::string digest;
  {
    DigestingWriter writer(target.is_direct() ? nullptr : &target);
    std::uint64_t reported = 0;
    auto consumed = [&](std::uint64_t taken) {
      if (taken > reported) progress_advance(taken - reported);
      reported = std::max(reported, taken);
    };
    try {
      size = _backend_decompress_to(
          payload, backend, [&](std::string_view piece) { writer.add(piece); }, MAX_BACKEND_OUT, consumed);
    } catch (...) {
      writer.fail_with(std::current_exception());
    }
    digest = writer.finish();
  }
  progress_clear();
  SummaryLines summary(out);
  summary.after([&] {
    summary.lines() << "[raw] decompressed -> " << shown_output_name(output.path) << " (" << with_commas_u(size)
                    << " bytes)\n";
    _verify_digest(digest, expected, std::string(), summary.lines());
    summary.checked();
    if (target.is_direct())
      _backend_decompress_to(payload, backend, [&](std::string_view piece) { target.write(piece); });
    target.commit();
  });
}

// The container's bytes `file` decoded to `output`; `input` reads a bundle
// again by its name (none: the container was read through its descriptor,
// and a bundle is refused).
void decompress_bytes(const std::string& file, const ReplayableInput* input, const std::string& input_path,
                      const OutputPlace& output, std::ostream& out, const CodecFactory& codecs) {
  // The line's total is the container's size; the stream container and the
  // raw container count it as their decoding takes it in, the others decode
  // first and then count it as they write.
  progress_expect(file.size());
  IntegritySplit split = _split_integrity(file);
  std::string_view body = split.core;
  if (body.size() < 5) throw QELError("not an QEL file (only " + std::to_string(body.size()) + " bytes)");
  if (body.substr(0, 4) == MAGIC_STREAM) {
    decompress_stream(body, output, split.expected, out, codecs);
    return;
  }
  if (body.substr(0, 4) != MAGIC) throw QELError("not an QEL file (bad magic " + repr_bytes(body.substr(0, 4)) + ")");
  const int id = static_cast<unsigned char>(body[4]);

  if (id == BUNDLE_ID) {
    if (!input) throw QELError(repr_text(input_path) + " is a bundle of files, read only by its name");
    progress_clear();  // the bundle tool prints as it goes
    auto* extract = load_module_function<BundleExtractFn>(BUNDLE_MODULE, BUNDLE_EXTRACT_SYMBOL);
    std::vector<std::string> written;
    try {
      extract(input->path().c_str(), output.path.c_str(), nullptr, false, &written);
    } catch (const QELError& e) {
      throw QELError(input->name_as_given(e.what()));  // the bundle as the user named it
    }
    out << "[bundle] extracted " << written.size() << " entries -> " << output.path << "\n";
    return;
  }
  if (id == RAW_ID) {
    if (body.size() <= 5) throw QELError("truncated raw container");
    decompress_raw(body.substr(6), static_cast<unsigned char>(body[5]), split.expected, output, out);
    return;
  }
  std::optional<std::string> domain = domain_of_id(id);
  if (!domain) throw QELError("unknown codec id " + std::to_string(id));
  CodecPtr codec = codecs(*domain, CodecSettings{});
  StreamMap streams = unpack(body, 5, codec->stream_limits());
  std::string data = codec->decode(streams);
  write_checked(data, split.expected, output,
                "[" + *domain + "] decompressed -> " + shown_output_name(output.path) + " (" +
                    with_commas_u(data.size()) + " bytes)",
                out, file.size());
}

}  // namespace

void decompress(const std::string& input_path, const std::string& output_path, std::ostream& out,
                const CodecFactory& codecs) {
  refuse_same_file(input_path, output_path);
  // A bundle is read again by its own reader: a pipe is read once, here.
  const ReplayableInput input(input_path);
  decompress_bytes(read_file(input.path()), &input, input_path, OutputPlace{output_path}, out, codecs);
}

void decompress_open(int fd, const std::string& input_path, const std::string& output_path, std::ostream& out,
                     const CodecFactory& codecs) {
  decompress_bytes(read_open_file(fd, input_path), nullptr, input_path, OutputPlace{output_path}, out, codecs);
}

void decompress_open(int fd, const std::string& input_path, int output_fd, const std::string& output_name,
                     std::ostream& out, const CodecFactory& codecs) {
  decompress_bytes(read_open_file(fd, input_path), nullptr, input_path, OutputPlace{output_name, output_fd}, out,
                   codecs);
}

}  // namespace qel
