/*
 * Escapes text for HTML by first repairing malformed UTF-8, then replacing the five special
 * characters byte by byte.
 */
#include "common/html_text.h"

#include "common/py_text.h"

namespace qel {

std::string html_escape(std::string_view text) {
  const std::string valid = py::encode_utf8(py::decode_utf8_replace(text));
  std::string out;
  out.reserve(valid.size());
  // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they never match an ASCII case
  // and pass through unchanged.
  for (char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qel
