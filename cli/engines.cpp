/*
 * Runs the engine subcommands, each of which lives in a separately loaded module. The row for the
 * command gives the module to load and the entry symbol to call. The entry then receives the rest
 * words as an argc/argv pair, and its return value becomes the exit status. A module that fails to
 * load prints that engine's error line and gives 1. A command that names no engine gives nullopt,
 * so the caller handles it itself.
 */
#include "cli/engines.h"

#include <iostream>

#include "common/errors.h"
#include "common/module_loader.h"
#include "container/module_entries.h"

namespace qel::cli {
namespace {

// One engine: the subcommand it answers, the module and exported entry symbol it calls, and the
// opening of its error line. The loader's message and ")" close that line.
struct EngineRow {
  const char* subcommand;
  const char* module;
  const char* entry;  // exported symbol
  const char* missing_line_head;
};

// Tested in this order; a missing module affects only its own subcommand.
const EngineRow kEngines[] = {
    {"velt-ai", "qel_velt_ai", MODULE_CLI_SYMBOL, "error: the Velt AI engine is not installed in this build ("},
    {"optimize", OPTIMIZE_MODULE, MODULE_MAIN_SYMBOL, "error: the optimize engine is not installed in this build ("},
    {"video", "qel_video", MODULE_MAIN_SYMBOL, "error: the video engine is not installed in this build ("},
    {"audit", "qel_audit", MODULE_CLI_SYMBOL,
     "error: the compressibility-audit engine is not installed in this build ("},
    {"media", "qel_media", MODULE_CLI_SYMBOL, "error: the media-container engine is not installed in this build ("},
    {"condition-monitor", "qel_condition_monitor", MODULE_CLI_SYMBOL,
     "error: the condition-monitoring engine is not installed in this build ("},
    {"risk-tape", "qel_risktape", MODULE_CLI_SYMBOL, "error: the risk-tape engine is not installed in this build ("},
    {"evidence-capsule", "qel_evidence_capsule", MODULE_CLI_SYMBOL,
     "error: the evidence-capsule engine is not installed in this build ("},
    {"vault", VAULT_MODULE, MODULE_CLI_SYMBOL, "error: the vault self-host module is not available ("},
};

}  // namespace

std::optional<int> run_engine_subcommand(const std::string& cmd, const std::vector<std::string>& rest) {
  for (const auto& row : kEngines) {
    if (cmd != row.subcommand) continue;
    void* handle = nullptr;
    try {
      handle = load_module(row.module);
    } catch (const ModuleLoadFailure& e) {
      std::cerr << row.missing_line_head << e.what() << ")" << std::endl;
      return 1;
    }
    // Only loading is guarded: a module without its entry is a fault of the
    // module, reported like any other unexpected error.
    auto* entry = reinterpret_cast<ModuleEntryFn*>(module_symbol(handle, row.module, row.entry));
    std::vector<const char*> words;
    for (const auto& w : rest) words.push_back(w.c_str());
    // A null pointer ends the array as in argv, and the count passed to the entry leaves it out.
    words.push_back(nullptr);
    // Flushes qel's buffered output first, so it appears before anything the module writes.
    std::cout.flush();
    return entry(static_cast<int>(rest.size()), words.data());
  }
  return std::nullopt;
}

}  // namespace qel::cli
