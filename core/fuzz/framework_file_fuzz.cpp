// Fuzz target for the framework file. An input whose first byte is even is a
// framework file: reading it must give its components or one of the reader's
// error kinds, never a crash, a read past the file or an allocation sized by
// a forged length; the components it gives must round-trip in turn. An
// input whose first byte is odd is cut at its NUL bytes into names and data,
// written as a framework file (xz preset 0) and read back: the reader must
// give exactly those components, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "core/component.h"
#include "core/framework_file.h"

namespace {

using qel::framework::Component;

// Pieces of `text` between NUL bytes: name, data, name, data, ...
std::vector<Component> components_of(std::string_view text) {
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == '\0') pieces.emplace_back();
    else pieces.back() += c;
  }
  std::vector<Component> components;
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) components.emplace_back(pieces[i], pieces[i + 1]);
  return components;
}

void expect_round_trip(std::vector<Component> components, const std::string& path) {
  try {
    for (auto& component : components) component.compress(0);
    qel::framework::write_qel_file(path, components);
  } catch (const qel::TextDecodingError&) {
    return;  // a name that is not UTF-8 is refused before it is written
  }
  const auto read = qel::framework::read_qel_file(path);
  if (read.size() != components.size()) std::abort();
  for (std::size_t i = 0; i < read.size(); ++i)
    if (read[i].first != components[i].name || read[i].second != components[i].raw) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const qel::TempDir scratch("qel-fuzz-");
  const std::string path = scratch.path() + "/components.qelfrm";
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 1) {
    expect_round_trip(components_of(rest), path);
    return 0;
  }
  qel::write_file_atomic(path, rest);
  std::vector<Component> read;
  try {
    for (auto& [name, raw] : qel::framework::read_qel_file(path)) read.emplace_back(std::move(name), std::move(raw));
  } catch (const qel::Error&) {
    return 0;
  }
  expect_round_trip(std::move(read), path);
  return 0;
}
