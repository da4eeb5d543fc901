/*
 * Re-encodes each header byte as UTF-8, then keeps the text after the last slash.
 */
#include "services/desktop/upload_name.h"

#include "common/utf8.h"

namespace qel::desktop {

std::string upload_name(const std::optional<std::string>& x_filename) {
  if (!x_filename) return "input.bin";
  std::string text;
  for (char c : *x_filename) append_utf8(text, static_cast<unsigned char>(c));
  const std::size_t slash = text.rfind('/');
  // A header ending in "/", such as "dir/", leaves an empty name here, which becomes input.bin.
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  return name.empty() ? "input.bin" : name;
}

}  // namespace qel::desktop
