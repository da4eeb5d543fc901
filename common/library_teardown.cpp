// unsafe_library_teardown_loaded over the loader's list of what it mapped:
// it sees a library however it came into the process.
#include "common/library_teardown.h"

#include <link.h>

#include <cstring>

namespace qel {
namespace {

// The files, by the start of their names, whose teardown is unsafe:
// libarrow.so.<version> holds the allocators (libarrow_compute and
// libparquet do not).
constexpr const char* kUnsafeTeardown[] = {"libarrow.so."};

int note_unsafe(dl_phdr_info* info, std::size_t, void* found) {
  const char* path = info->dlpi_name ? info->dlpi_name : "";
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  for (const char* unsafe : kUnsafeTeardown)
    if (std::strncmp(name, unsafe, std::strlen(unsafe)) == 0) {
      *static_cast<bool*>(found) = true;
      return 1;  // ends the walk
    }
  return 0;
}

}  // namespace

bool unsafe_library_teardown_loaded() noexcept {
  bool found = false;
  ::dl_iterate_phdr(note_unsafe, &found);
  return found;
}

}  // namespace qel
