#include "common/errors.h"

#include <cstring>

#include "common/printed_forms.h"

namespace qel {

OSError os_error(int errno_value, const std::string& path) {
  std::string text = "[Errno " + std::to_string(errno_value) + "] " + std::strerror(errno_value);
  if (!path.empty()) text += ": " + repr_text(path);
  return OSError(text);
}

}  // namespace qel
