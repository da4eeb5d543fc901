// The pieces the qel parser is declared with: a subcommand's positionals and
// options added by name, each with named settings (default, help, metavar,
// choices, required), and the record of one run those declarations fill.
// CLI11 does the parsing; this layer says what each subcommand takes and
// turns CLI11's storage into ParsedArgs fields named after the option
// ("--max-lines" fills "max_lines").
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cli_converters.h"

namespace qel::cli {

// A text positional or option. Absent and without a default it is null.
struct TextSpec {
  std::optional<std::string> default_value;
  std::string help_text;
  std::string metavar_text;
  bool is_required = false;
  std::vector<std::string> choices;

  TextSpec& defaults_to(std::string value) {
    default_value = std::move(value);
    return *this;
  }
  TextSpec& help(std::string text) {
    help_text = std::move(text);
    return *this;
  }
  TextSpec& metavar(std::string name) {
    metavar_text = std::move(name);
    return *this;
  }
  TextSpec& required() {
    is_required = true;
    return *this;
  }
  TextSpec& one_of(std::vector<std::string> values) {
    choices = std::move(values);
    return *this;
  }
};

// A strict decimal integer option within a range (any 64-bit value unless
// given). Absent and without a default it is null.
struct IntegerSpec {
  std::optional<std::int64_t> default_value;
  std::string help_text;
  IntegerRange range;

  IntegerSpec& defaults_to(std::int64_t value) {
    default_value = value;
    return *this;
  }
  IntegerSpec& help(std::string text) {
    help_text = std::move(text);
    return *this;
  }
  IntegerSpec& within(IntegerRange values) {
    range = values;
    return *this;
  }
};

inline TextSpec text_spec() { return {}; }
inline IntegerSpec integer_spec() { return {}; }

// One subcommand being declared. Every adder returns the builder, so a
// subcommand reads as one chain of names. An option given twice keeps its
// last value; every value is still checked.
class SubcommandBuilder {
 public:
  explicit SubcommandBuilder(CLI::App* app) : app_(app) {}

  SubcommandBuilder& text(const std::string& name, const TextSpec& spec = {});
  SubcommandBuilder& integer(const std::string& name, const IntegerSpec& spec = {});
  SubcommandBuilder& flag(const std::string& name, const std::string& help = "");
  // Two options already added that may not be given together (a usage error).
  SubcommandBuilder& exclusive(const std::string& one, const std::string& other);
  // An option that may be given many times; null when never given.
  SubcommandBuilder& repeatable(const std::string& name, const std::string& metavar, const std::string& help);
  // A required positional taking every remaining word.
  SubcommandBuilder& word_list(const std::string& name);
  // Every word after the subcommand, unparsed, in the field "rest" (the
  // engines and the vault); `syntax` is shown in the help as "rest: ...".
  SubcommandBuilder& rest(const std::string& syntax);
  // Text shown below the options in the subcommand's help (what edge values
  // of its numbers mean).
  SubcommandBuilder& footer(const std::string& text) {
    app_->footer(text);
    return *this;
  }

  // The positionals most subcommands share.
  SubcommandBuilder& input() { return text("input", text_spec().required()); }
  SubcommandBuilder& output() { return text("output", text_spec().required()); }
  SubcommandBuilder& optional_output() { return text("output"); }

  CLI::App& app() const { return *app_; }
  // Writes this subcommand's fields after a parse that chose it.
  void finish(nlohmann::ordered_json& fields) const;

 private:
  template <class T>
  void keep(const std::shared_ptr<T>& storage) {
    keep_.push_back(std::static_pointer_cast<void>(storage));
  }
  CLI::App* app_;
  std::vector<std::function<void(nlohmann::ordered_json&)>> finishers_;
  std::vector<std::shared_ptr<void>> keep_;
};

}  // namespace qel::cli
