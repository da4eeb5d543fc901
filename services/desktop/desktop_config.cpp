/*
 * Derives the mode label and the output folder from the configuration; the folder is created on
 * every call.
 */
#include "services/desktop/desktop_config.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/errors.h"

namespace qel::desktop {

std::string DesktopConfig::mode_label() const {
  // dev with an absent or empty key gives the dev label, and a non-empty key gives "key".
  return dev && (!key || key->empty()) ? "dev (no auth, loopback only)" : "key";
}

std::string DesktopConfig::output_folder() const {
  std::string folder;
  if (outdir && !outdir->empty()) {
    folder = *outdir;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw RuntimeFailure("no home folder for the default output folder ~/QEL");
    folder = std::string(home) + "/QEL";
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // An existing folder gives no error; any other failure is raised with its errno and the folder.
  if (ec) raise_os_error(ec.value(), folder);
  return folder;
}

}  // namespace qel::desktop
