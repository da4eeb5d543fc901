// Holding a compress's input file, and the one-line refusal of a run whose
// input did not stay as it was held.
#include "container/held_input.h"

#include <sys/stat.h>

#include "common/errors.h"
#include "common/printed_forms.h"

namespace qel {

std::unique_ptr<HeldSource> hold_input_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  try {
    return std::make_unique<HeldSource>(path);
  } catch (const OSError& e) {
    // Said as every read of an input says it ("OSError: [Errno 13] ..."),
    // whichever kind the open raised.
    if (e.errno_value() != 0) throw_os_error(e.errno_value(), path);
    throw;
  }
}

void refuse_changed_input(const HeldSource& held, std::optional<std::uint64_t> bytes_read, const std::string& outcome) {
  if (const std::optional<std::string> change = held.change())
    throw OSError(changed_file_text(held.path(), *change) + " while it was read; " + outcome);
  if (bytes_read && *bytes_read != held.size())
    throw OSError(repr_text(held.path()) + " gave " + with_commas_u(*bytes_read) + " bytes when read, not the " +
                  with_commas_u(held.size()) + " bytes of its size; " + outcome);
}

}  // namespace qel
