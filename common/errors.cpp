#include "common/errors.h"

#include <cstring>

#include "common/printed_forms.h"

namespace qel {

const char* Error::kind() const noexcept { return "Error"; }
const char* InvalidValue::kind() const noexcept { return "ValueError"; }
const char* WrongType::kind() const noexcept { return "TypeError"; }
const char* MissingAttribute::kind() const noexcept { return "AttributeError"; }
const char* KeyLookup::kind() const noexcept { return "KeyError"; }
const char* IndexLookup::kind() const noexcept { return "IndexError"; }
const char* TextDecodingError::kind() const noexcept { return "UnicodeDecodeError"; }
const char* OSError::kind() const noexcept { return "OSError"; }
const char* XZError::kind() const noexcept { return "LZMAError"; }
const char* AssertionFailure::kind() const noexcept { return "AssertionError"; }
const char* NotImplemented::kind() const noexcept { return "NotImplementedError"; }
const char* ModuleLoadFailure::kind() const noexcept { return "ImportError"; }
const char* DivisionByZero::kind() const noexcept { return "ZeroDivisionError"; }
const char* OutOfMemory::kind() const noexcept { return "MemoryError"; }
const char* FixedWidthError::kind() const noexcept { return "struct.error"; }
const char* RuntimeFailure::kind() const noexcept { return "RuntimeError"; }
const char* QELError::kind() const noexcept { return "QELError"; }
const char* NotQueryable::kind() const noexcept { return "NotQueryable"; }

OSError os_error(int errno_value, const std::string& path) {
  std::string text = "[Errno " + std::to_string(errno_value) + "] " + std::strerror(errno_value);
  if (!path.empty()) text += ": " + repr_text(path);
  return OSError(text);
}

}  // namespace qel
