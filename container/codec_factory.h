// How the pipeline obtains codec objects. Production code uses the registry's
// make_codec; tests hand in a factory of their own (for example a codec that
// decodes to the wrong bytes) to exercise the verification gates.
#pragma once

#include <functional>
#include <string>

#include "container/registry.h"

namespace qel {

using CodecFactory = std::function<CodecPtr(const std::string& domain, const CodecSettings& settings)>;

inline const CodecFactory& registry_codecs() {
  static const CodecFactory factory = [](const std::string& domain, const CodecSettings& settings) {
    return make_codec(domain, settings);
  };
  return factory;
}

// The settings of every decoder: the domain's defaults, plus the delimiter
// for the verification gates.
inline CodecSettings decoder_settings(const std::string& delimiter = ",") {
  CodecSettings s;
  s.delimiter = delimiter;
  return s;
}

}  // namespace qel
