// The adapter pipeline and its progress lines.
#include "core/adapter.h"

#include <chrono>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "core/component.h"
#include "core/framework_file.h"
#include "core/vocabulary.h"

namespace qel::framework {
namespace {

// Steady clock, so the elapsed seconds do not jump when the wall clock is changed.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ": <raw> -> <compressed> (<ratio>%)" after a component's name.
std::string size_columns(const Component& c) {
  // Both counts are padded to 12 columns so the component lines align under one another; the ratio
  // keeps one decimal.
  return ": " + pad_left(with_commas_u(c.raw_size()), 12) + " -> " + pad_left(with_commas_u(c.comp_size()), 12) +
         " (" + fixed(c.ratio(), 1) + "%)";
}

}  // namespace

// The base versions of parse and get_field_specs only throw, and compress calls parse right after
// its first progress line, so an adapter without overrides fails there.
Elements Adapter::parse(const std::string& /*input_path*/) {
  throw NotImplemented("Adapter.parse must be provided by the domain adapter");
}

ElementSpecs Adapter::get_field_specs() {
  throw NotImplemented("Adapter.get_field_specs must be provided by the domain adapter");
}

std::uint64_t Adapter::compress(const std::string& input_path, const std::string& output_path, int preset,
                                std::ostream& out) {
  const auto t0 = std::chrono::steady_clock::now();
  out << "[" << name() << "] Parsing " << input_path << "...\n";
  Elements elements = parse(input_path);
  out << "  Parsed " << elements.size() << " elements in " << fixed(seconds_since(t0), 1) << "s\n";

  std::vector<std::pair<std::string, RankedVocab>> vocabs;
  // Every vocabulary is ranked before any component is built, but its components are appended only
  // after all element components.
  for (auto& [vocab_name, items] : get_vocabs()) vocabs.emplace_back(vocab_name, build_vocab(items));

  std::vector<Component> components;
  // Component order follows get_field_specs, not the map order of parse. Element types that parse
  // returned but the specs do not name are dropped, and named types with no records get no
  // component.
  for (const auto& [element_type, specs] : get_field_specs()) {
    auto found = elements.find(element_type);
    if (found == elements.end() || found->second.empty()) continue;
    // A fresh DeltaState per element type, so the first record of each type is encoded without
    // reference to another type's last values.
    DeltaState state;  // delta chains never cross element types
    Component& c = components.emplace_back(element_type, encode_records(found->second, specs, &state));
    c.compress(preset);
    out << "  " << pad_right(element_type, 12) << size_columns(c) << "\n";
  }
  for (const auto& [vocab_name, ranked] : vocabs) {
    Component& c = components.emplace_back("vocab_" + vocab_name, encode_vocab(ranked.vocab_list));
    c.compress(preset);
    out << "  vocab_" << vocab_name << size_columns(c) << "\n";
  }

  write_qel_file(output_path, components);
  const std::uint64_t output_size = file_size(output_path);
  const double total = seconds_since(t0);
  out << "\n  Output: " << with_commas_u(output_size) << " bytes ("
      << fixed(static_cast<double>(output_size) / 1048576.0, 2) << " MB)\n";
  out << "  Total time: " << fixed(total, 1) << "s\n";
  out << "  Checking stream integrity (NOT a losslessness check)...\n";
  out.flush();
  // Reads the written file back; a failure throws after the size lines were printed and leaves the
  // file on disk. The input is not compared, only the file's readability.
  read_qel_file(output_path);
  out << "  Stream integrity OK\n";
  // Flushed so the result line shows before control returns to the caller.
  out.flush();
  return output_size;
}

}  // namespace qel::framework
