// The codec registry: the one place that turns a domain name and the caller's
// settings into a fresh codec object.
#pragma once

#include <string>

#include "core/codec.h"

namespace qel {

// A new codec object for `domain` (exact, case-sensitive match). Unknown
// names raise InvalidValue "unknown domain: <domain>". The qjson2, dicom and
// embed codecs live in modules loaded on first use; a missing module raises
// ModuleLoadFailure here and leaves every other domain working.
CodecPtr make_codec(const std::string& domain, const CodecSettings& settings = {});

}  // namespace qel
