// The name of an uploaded file, from its `X-Filename` header: the header's
// bytes read as Latin-1 (what browsers send for characters beyond ASCII)
// and written as UTF-8, then the text after the last "/"; "input.bin" when
// the header is absent or that text is empty.
#pragma once

#include <optional>
#include <string>

namespace qel::desktop {

std::string upload_name(const std::optional<std::string>& x_filename);

}  // namespace qel::desktop
