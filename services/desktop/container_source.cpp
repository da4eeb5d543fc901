#include "services/desktop/container_source.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/same_file.h"

namespace qel::desktop {

void require_local_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw InvalidValue("a path holding a NUL character names no file");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw FileNotFound(path, ENOENT);
  // The start-up line landed in the file standard output is sent to.
  refuse_outputs_among_inputs({}, {path});
}

void require_web_address(const std::string& url) {
  if (url.find('\0') != std::string::npos) throw InvalidValue("an address holding a NUL character cannot be opened");
  const std::string head = ascii_lower(url.substr(0, 8));
  if (head.rfind("http://", 0) != 0 && head.rfind("https://", 0) != 0)
    throw InvalidValue("only http:// and https:// addresses can be opened, not '" + url + "'");
}

}  // namespace qel::desktop
