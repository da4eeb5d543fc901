// Subcommands that hand their words to a module loaded by name: the optional
// engines, the numeric optimizer and the clean-room endpoint.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qel::cli {

// Each such module exports MODULE_CLI_SYMBOL or MODULE_MAIN_SYMBOL
// (container/module_entries.h): the words after the subcommand in, the
// module's exit status out.

// When `cmd` names an engine-style subcommand, runs it and returns its status
// (1 with one line on standard error when its module cannot be loaded);
// otherwise nullopt.
std::optional<int> run_engine_subcommand(const std::string& cmd, const std::vector<std::string>& rest);

}  // namespace qel::cli
