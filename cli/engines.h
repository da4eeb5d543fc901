// Subcommands that hand their words to a module loaded by name: the optional
// engines, the numeric optimizer and the clean-room endpoint.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qel::cli {

// The C entry point such a module exports: the words after the subcommand,
// returning the module's exit status. Engines whose entry is "cli" export
// "qel_module_cli", those whose entry is "main" export "qel_module_main".
using ModuleEntryFn = int(int count, const char* const* words);

// When `cmd` names an engine-style subcommand, runs it and returns its status
// (1 with one line on standard error when its module cannot be loaded);
// otherwise nullopt.
std::optional<int> run_engine_subcommand(const std::string& cmd, const std::vector<std::string>& rest);

}  // namespace qel::cli
