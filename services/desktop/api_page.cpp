#include "services/desktop/api_page.h"

#include "common/errors.h"
#include "common/file_io.h"
#include "common/module_loader.h"
#include "common/same_file.h"
#include "common/working_file.h"
#include "container/module_entries.h"
#include "server/server_failure.h"
#include "services/desktop/upload_name.h"

namespace qel::desktop {

std::string staged_upload_name(const std::string& upload_name) {
  return upload_name == "." || upload_name == ".." ? "input.bin" : upload_name;
}

std::string page_output_name(const std::string& upload_name) {
  const std::string suffix = ".qel";
  const bool container_name = upload_name.size() >= suffix.size() &&
                              upload_name.compare(upload_name.size() - suffix.size(), suffix.size(), suffix) == 0;
  return (container_name ? upload_name.substr(0, upload_name.size() - suffix.size()) : upload_name) + ".velt.html";
}

namespace {

OperationResult page_of_upload(const std::string& body, const std::optional<std::string>& x_filename,
                               const DesktopConfig& config) {
  auto* build = load_module_function<PageBuildFn>(PAGE_MODULE, PAGE_BUILD_SYMBOL);
  const std::string name = upload_name(x_filename);
  if (body.size() > MAX_UPLOAD) return {413, {{"error", "file too large for the desktop uploader"}}};
  // The upload with no name of its own: the page is told the upload's.
  WorkingFile staged;
  {
    FileWriter writer = staged.writer();
    writer.write(body);
    writer.close();
  }
  const std::string output = config.output_folder() + "/" + page_output_name(name);
  // Standard output would lose what it was sent to, or the output its
  // first bytes (the start-up line), were they one file.
  refuse_outputs_among_outputs({output, "/dev/stdout"});
  nlohmann::ordered_json built;
  try {
    build(staged.path(), output, std::nullopt, std::nullopt, staged_upload_name(name), built);
  } catch (const QELError& e) {
    return {402, {{"error", e.what()}}};
  }
  for (const char* member : {"html_bytes", "archive_bytes", "name"})
    if (!built.contains(member)) throw KeyLookup(std::string("'") + member + "'");
  nlohmann::ordered_json reply;
  reply["output"] = output;
  reply["html_bytes"] = built["html_bytes"];
  reply["archive_bytes"] = built["archive_bytes"];
  reply["name"] = built["name"];
  if (built.contains("other_width_records")) reply["other_width_records"] = built["other_width_records"];
  return {200, reply};
}

}  // namespace

OperationResult api_page(const std::string& body, const std::optional<std::string>& x_filename,
                         const DesktopConfig& config) {
  // The upload is staged in the server's temporary folder and the page
  // written to its output folder: a failure of a file there (also one the
  // page builder reports in its own words, the errno kept) is the server's.
  return http::on_own_files([&] { return page_of_upload(body, x_filename, config); });
}

}  // namespace qel::desktop
