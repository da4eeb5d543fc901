// The base of the codec framework's domain adapters. A domain adapter says how
// to parse its input into typed records; compress() runs the rest: rank the
// vocabularies, encode the records per element type, compress each stream as
// a component, write the framework file and read it back as a check, printing
// a progress report as it goes.
#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/field_encoders.h"

namespace qel::framework {

using Records = std::vector<Record>;
// Element type -> its records, as parse() returns them.
using Elements = std::map<std::string, Records>;
// Element type -> its field list, in component order (distinct names).
using ElementSpecs = std::vector<std::pair<std::string, FieldSpecs>>;
// Vocabulary name -> items with repetitions (the repetitions set the ranking).
using Vocabs = std::vector<std::pair<std::string, std::vector<Value>>>;

class Adapter {
 public:
  virtual ~Adapter() = default;

  // Display name, shown in the first progress line.
  virtual std::string name() const { return "base"; }

  // Domain adapters must override these two (the base raises NotImplemented).
  virtual Elements parse(const std::string& input_path);
  virtual ElementSpecs get_field_specs();
  // Optional; none by default.
  virtual Vocabs get_vocabs() { return {}; }

  // Writes the framework file and returns its size in bytes. Components: one
  // per element type of get_field_specs() that parse() returned with records
  // (its own delta state each), then one "vocab_<name>" per vocabulary in
  // build_vocab's ranking. On an error the lines printed so far stay and a
  // partly written output stays on disk.
  std::uint64_t compress(const std::string& input_path, const std::string& output_path, int preset = 9,
                         std::ostream& out = std::cout);
};

}  // namespace qel::framework
