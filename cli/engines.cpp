#include "cli/engines.h"

#include <iostream>

#include "common/errors.h"
#include "common/module_loader.h"

namespace qel::cli {
namespace {

struct EngineRow {
  const char* subcommand;
  const char* module;
  const char* entry;  // exported symbol
  const char* missing_line_head;
};

// Tested in this order; a missing module affects only its own subcommand.
const EngineRow kEngines[] = {
    {"velt-ai", "qel_velt_ai", "qel_module_cli", "error: the Velt AI engine is not installed in this build ("},
    {"optimize", "qel_optimize", "qel_module_main", "error: the optimize engine is not installed in this build ("},
    {"video", "qel_video", "qel_module_main", "error: the video engine is not installed in this build ("},
    {"audit", "qel_audit", "qel_module_cli",
     "error: the compressibility-audit engine is not installed in this build ("},
    {"media", "qel_media", "qel_module_cli", "error: the media-container engine is not installed in this build ("},
    {"condition-monitor", "qel_condition_monitor", "qel_module_cli",
     "error: the condition-monitoring engine is not installed in this build ("},
    {"risk-tape", "qel_risktape", "qel_module_cli", "error: the risk-tape engine is not installed in this build ("},
    {"evidence-capsule", "qel_evidence_capsule", "qel_module_cli",
     "error: the evidence-capsule engine is not installed in this build ("},
    {"vault", "qel_vault", "qel_module_cli", "error: the vault self-host module is not available ("},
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
    words.push_back(nullptr);
    std::cout.flush();
    return entry(static_cast<int>(rest.size()), words.data());
  }
  return std::nullopt;
}

}  // namespace qel::cli
