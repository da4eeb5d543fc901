// Components: named byte streams that the codec framework compresses one by
// one as xz and stores in its framework file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qel::framework {

// `data` as one xz stream (CRC-64 check) at `preset` (0-9, optionally with
// LZMA_PRESET_EXTREME). A preset liblzma rejects raises XZError ("Invalid or
// unsupported options").
std::string compress_to_xz(std::string_view data, int preset = 9);

// A named, compressible data stream.
struct Component {
  std::string name;                       // stored as UTF-8
  std::string raw;                        // the uncompressed data
  std::optional<std::string> compressed;  // absent until compress()

  Component(std::string name, std::string data) : name(std::move(name)), raw(std::move(data)) {}

  std::size_t raw_size() const { return raw.size(); }
  std::size_t comp_size() const { return compressed ? compressed->size() : 0; }
  // Compressed size in percent of the raw size; 0 for an empty `raw`.
  double ratio() const {
    return raw.empty() ? 0.0 : static_cast<double>(comp_size()) / static_cast<double>(raw_size()) * 100.0;
  }

  // Compresses `raw` again (replacing any earlier result) and returns it. On
  // failure `compressed` keeps its previous value.
  const std::string& compress(int preset = 9);
};

}  // namespace qel::framework
