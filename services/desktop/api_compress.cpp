#include "services/desktop/api_compress.h"

#include <sstream>

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/same_file.h"
#include "common/working_file.h"
#include "container/auto_select.h"
#include "container/compress.h"
#include "server/server_failure.h"
#include "services/desktop/upload_name.h"

namespace qel::desktop {

namespace {

bool queryable_codec(const std::string& codec) {
  return codec == "qcolumnar" || codec == "qjson" || codec == "qjson2";
}

OperationResult compress_upload(const std::string& body, const std::optional<std::string>& x_filename,
                                const DesktopConfig& config) {
  const std::string name = upload_name(x_filename);
  if (body.size() > MAX_UPLOAD) return {413, {{"error", "file too large for the desktop uploader"}}};
  WorkingFile staged;
  {
    FileWriter writer = staged.writer();
    writer.write(body);
    writer.close();
  }
  CodecChoice choice{"log", ","};
  try {
    choice = auto_select(staged.path(), "query");
  } catch (const std::exception& e) {
    // An undecided file is still stored, as text lines; a failure of the
    // server's own (no room for the trials, no memory, any failure of its
    // files) decides nothing.
    if (http::is_server_failure(e) || http::failure_errno(e) != 0) throw;
  }
  const std::string output = config.output_folder() + "/" + name + ".qel";
  // Standard output would lose what it was sent to, or the output its
  // first bytes (the start-up line), were they one file.
  refuse_outputs_among_outputs({output, "/dev/stdout"});
  CompressOptions options;
  options.delimiter = choice.delimiter && !choice.delimiter->empty() ? *choice.delimiter : ",";
  options.quiet = true;
  options.keep_queryable = queryable_codec(choice.codec);
  try {
    compress(choice.codec, staged.path(), output, options);
  } catch (const ExitRequest&) {
    return {422, {{"error", "verification gate refused this file (no output written)"}}};
  } catch (const QELError& e) {
    return {402, {{"error", e.what()}}};
  }
  const std::uint64_t out_bytes = file_size(output);
  const double ratio = std::stod(fixed(static_cast<double>(body.size()) / static_cast<double>(file_size(output)), 2));
  nlohmann::ordered_json reply;
  reply["output"] = output;
  reply["codec"] = choice.codec;
  reply["in_bytes"] = body.size();
  reply["out_bytes"] = out_bytes;
  reply["ratio"] = ratio;
  reply["verified"] = true;
  reply["queryable"] = queryable_codec(choice.codec);
  return {200, reply};
}

}  // namespace

OperationResult api_compress(const std::string& body, const std::optional<std::string>& x_filename,
                             const DesktopConfig& config) {
  // The upload is staged in the server's temporary folder and written to its
  // output folder: a failure of a file there is the server's, whatever its
  // errno; bad input stays the client's.
  return http::on_own_files([&] { return compress_upload(body, x_filename, config); });
}

}  // namespace qel::desktop
