// Test support: runs a program as on a machine that lacks chosen libraries or
// folders (the loader audit module of library_hiding_audit.c refuses them),
// and lists the objects that the run loaded.
#pragma once

#include <unicode/uvernum.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {

// The libraries that no qel program loads at start, each bound by the first
// run that needs it.
inline const std::vector<std::string>& libraries_bound_on_first_use() {
  static const std::vector<std::string> names{"libzstd.so.1", "libbrotlienc.so.1", "libbrotlidec.so.1",
                                              "libcurl.so.4", "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM), "libz.so.1",
                                              "libbz2.so.1.0"};
  return names;
}

struct HidingRun {
  ProgramResult result;
  std::vector<std::string> loaded;  // every object the run loaded, in order
};

// Runs `argv` with each of `hidden` absent: a file name (libzstd.so.1) is
// found nowhere, a folder (an absolute path) has nothing loaded from it.
inline HidingRun run_hiding(const std::vector<std::string>& hidden, const std::vector<std::string>& argv,
                            const std::string& cwd = "", const std::string& stdin_data = "") {
  ScratchDir log;
  std::string hide;
  for (const auto& entry : hidden) hide += (hide.empty() ? "" : ":") + entry;
  std::vector<std::string> command{"/usr/bin/env",
                                   "LD_AUDIT=" + std::string(QEL_TEST_BINARY_DIR) +
                                       "/tests/libqel_library_hiding_audit.so",
                                   "QEL_HIDE=" + hide, "QEL_LOADED_LIST=" + log.file("loaded")};
  command.insert(command.end(), argv.begin(), argv.end());
  HidingRun run{run_program(command, cwd, stdin_data), {}};
  std::istringstream lines(slurp_file(log.file("loaded")));
  for (std::string line; std::getline(lines, line);) run.loaded.push_back(line);
  return run;
}

// The objects of `run` loaded neither from under `root` nor from a system
// folder: what an installation at `root` relies on without carrying it.
inline std::vector<std::string> loaded_from_elsewhere(const HidingRun& run, const std::string& root) {
  std::vector<std::string> elsewhere;
  for (const auto& path : run.loaded) {
    if (path.find('/') == std::string::npos || path.starts_with(root + "/")) continue;
    bool system = false;
    for (const char* folder : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"}) system = system || path.starts_with(folder);
    if (!system) elsewhere.push_back(path);
  }
  return elsewhere;
}

// The folders of the checkout and the build, which an installation must not
// need: hidden, nothing of theirs can be loaded.
inline std::vector<std::string> checkout_folders() { return {QEL_TEST_SOURCE_DIR, QEL_TEST_BINARY_DIR}; }

}  // namespace qel::testing_support
