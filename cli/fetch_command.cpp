// The fetch operation: open the URL once, infer the codec when asked to,
// then stream the body into the stream compressor or download it to a
// temporary file for the whole-file compressor.
#include "common/ascii_text.h"
#include "cli/fetch_command.h"

#include <array>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/http_client.h"
#include "common/printed_forms.h"
#include "common/url_text.h"
#include "common/working_file.h"
#include "container/auto_select.h"
#include "container/compress.h"
#include "container/constants.h"
#include "container/output_target.h"
#include "container/stream_compress.h"

namespace qel::cli {
namespace {

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const std::array<std::pair<std::string_view, const char*>, 6> kSuffixCodecs = {{
    {".vcf", "vcf"},
    {".ndjson", "json"},
    {".jsonl", "json"},
    {".log", "log"},
    {".tsv", "columnar"},
    {".csv", "columnar"},
}};

// The name the stream compressor shows for the input: the URL's last path
// segment, or the (masked) URL when that is empty.
std::string fetch_label(const std::string& url) {
  std::string segment = url_last_segment(url);
  return segment.empty() ? masked_url(url) : segment;
}

void stream_body(HttpResponse& response, const std::string& shown_url, const std::string& output,
                 const std::string& domain, int preset, std::int64_t chunk_lines, const std::string& delim,
                 int backend, const std::string& label, std::ostream& out) {
  out << "[fetch] streaming " << shown_url << "\n        -> " << output << "   (codec=" << domain
      << "; raw plaintext never stored)\n";
  StreamCompressOptions options;
  options.preset = preset;
  options.chunk_lines = chunk_lines;
  options.delimiter = delim;
  options.quote_aware = false;
  options.backend = backend;
  options.label = label;
  compress_stream(domain, StreamInput::from_reader(response.body_reader()), output, options, out);
}

void download_then_compress(HttpResponse& response, const std::string& output, std::optional<std::string> domain,
                            int preset, std::string delim, int backend, const std::string& label, std::ostream& out) {
  out << "[fetch] codec '" << domain.value_or("auto")
      << "' is not line-streamable; downloading to a temp file, compressing, then deleting it (raw plaintext is on "
         "disk only transiently).\n";
  // A private working file (0600, with no name) on the output's file system:
  // never an existing file or a planted link, and nothing of it stays
  // however the run ends. An output written in place (standard output, a
  // FIFO, a device) may lie where no file is to be made (/dev): the file is
  // then made in the system's temporary folder.
  const std::filesystem::path out_path(output);
  std::string folder = out_path.has_parent_path() ? out_path.parent_path().string() : std::string(".");
  if (!written_through_temporary(output)) folder.clear();
  WorkingFile raw(folder);

  std::uint64_t downloaded = 0;
  {
    std::vector<char> piece(FETCH_READ_SIZE);
    FileWriter writer = raw.writer();
    while (std::size_t n = response.read(piece.data(), piece.size())) {
      writer.write(std::string_view(piece.data(), n));
      downloaded += n;
    }
    writer.close();
  }
  response.close();
  out << "[fetch] downloaded " << with_commas_u(downloaded) << " bytes; compressing\u2026\n";

  if (!domain) {
    CodecChoice choice = auto_select(raw.path(), "size");
    domain = choice.codec;
    if (choice.delimiter && !choice.delimiter->empty()) delim = *choice.delimiter;
    out << "[auto] selected codec: " << *domain << "\n";
  }
  CompressOptions options;
  options.preset = preset;
  options.delimiter = delim;
  options.backend = backend;
  options.label = label;
  compress(*domain, raw.path(), output, options, out);
}

}  // namespace

std::optional<std::string> _infer_fetch_domain(const std::string& url, const std::optional<std::string>& content_type) {
  std::string path = ascii_lower(split_url(url).path);
  if (ends_with(path, ".gz")) path.resize(path.size() - 3);
  for (const auto& [suffix, codec] : kSuffixCodecs)
    if (ends_with(path, suffix)) return std::string(codec);
  const std::string type = ascii_lower(content_type.value_or(""));
  if (type.find("csv") != std::string::npos) return std::string("columnar");
  if (type.find("ndjson") != std::string::npos) return std::string("json");
  return std::nullopt;
}

int _cli_fetch(const std::string& url, const std::string& output, const std::string& domain, int preset,
               std::int64_t chunk_lines, const std::string& delim, int backend, bool force_buffer,
               std::chrono::milliseconds timeout, std::ostream& out, std::ostream& err) {
  // A URL with a password is only ever printed with the password hidden.
  const std::string shown_url = masked_url(url);
  HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "qel-fetch/1.0"}, {"Accept-Encoding", "identity"}};
  request.timeout = timeout;
  std::unique_ptr<HttpResponse> response;
  try {
    response = HttpResponse::open(request);
  } catch (const HttpFailure& e) {
    out.flush();
    err << "error: could not open " << shown_url << " (" << e.kind() << ": " << e.what() << ")" << std::endl;
    return 1;
  }

  std::optional<std::string> codec = domain;
  if (domain == "auto") codec = _infer_fetch_domain(url, response->header("Content-Type"));

  if (codec && STREAMABLE.count(*codec) && !force_buffer) {
    stream_body(*response, shown_url, output, *codec, preset, chunk_lines, delim, backend, fetch_label(url), out);
    response->close();
    return 0;
  }
  download_then_compress(*response, output, codec, preset, delim, backend, fetch_label(url), out);
  return 0;
}

int run_fetch_subcommand(const ParsedArgs& args) {
  const int backend = args.text("backend") == "zstd" ? B_ZSTD : B_XZ;
  try {
    return _cli_fetch(args.text("url"), args.text("output"), args.text("domain"),
                      static_cast<int>(args.integer("preset")), args.integer("chunk_lines"), args.text("delim"),
                      backend, args.flag("buffer"));
  } catch (const QELError& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
    throw ExitRequest{4};
  }
}

}  // namespace qel::cli
