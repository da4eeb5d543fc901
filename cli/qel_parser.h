// The qel command-line parser: 22 subcommands, their positional arguments
// and options with the kinds, defaults, choices and help texts users see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::cli {

// One run's parsed arguments: `cmd` and exactly the fields of that
// subcommand (a field of another subcommand does not exist). Values are
// text, integer, flag (bool), list of texts, or null for "absent".
struct ParsedArgs {
  std::string cmd;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();

  bool has(const std::string& name) const { return fields.contains(name); }
  bool is_absent(const std::string& name) const { return !has(name) || fields.at(name).is_null(); }
  std::string text(const std::string& name) const { return fields.at(name).get<std::string>(); }
  std::optional<std::string> optional_text(const std::string& name) const;
  std::int64_t integer(const std::string& name) const { return fields.at(name).get<std::int64_t>(); }
  std::optional<std::int64_t> optional_integer(const std::string& name) const;
  bool flag(const std::string& name) const { return has(name) && fields.at(name).get<bool>(); }
  std::vector<std::string> words(const std::string& name) const;
};

// What the parser decided instead of a run: help or version printed (status
// 0) or a usage error reported (status 2). The text is already printed.
struct ParserExit {
  int status;
};

// Parses the words after the program name. Prints help, version or usage
// errors itself and then throws ParserExit.
ParsedArgs parse_command_line(const std::vector<std::string>& words);

// The codec names in the order the command line offers them.
std::vector<std::string> codec_choices(bool with_auto);

}  // namespace qel::cli
