// The framework file: the codec framework's own store of xz components.
// Layout and reader guarantees are written down in core/README.md.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/component.h"

namespace qel::framework {

inline constexpr std::string_view MAGIC = "QELFRM1";

// Writes MAGIC, the component count and one record per component, in order.
// Every component must have been compressed (WrongType otherwise); a name,
// size or count above 2^32-1 raises FixedWidthError. The file is written in
// place: on failure it keeps what was written before the failing field.
void write_qel_file(const std::string& output_path, const std::vector<Component>& components);

// (name, raw bytes) per component in file order. Fails with AssertionFailure
// on a wrong magic ("Bad magic: b'...'") or a component whose data does not
// have its stored raw length ("<name>: size mismatch"); with FixedWidthError
// when a length field is cut off, XZError on a bad xz stream, OutOfMemory
// ("not enough memory to decode an xz stream") when the xz decoder cannot
// have its memory, and TextDecodingError on a name that is not UTF-8. Never
// reads past the end of the file or allocates more than the file and the
// stored raw lengths hold.
std::vector<std::pair<std::string, std::string>> read_qel_file(const std::string& input_path);

}  // namespace qel::framework
