// Modules loaded by name at run time (optional engines, tools and codecs that
// the program works without). A module "name" is the shared library
// lib<name>.so in the program's own library folder: the folder that holds
// the libqel_common.so this process loaded (build/lib in the build tree,
// DIR/lib in an installed tree, wherever DIR was moved), never a folder fixed
// at build time. A module that cannot be loaded raises ModuleLoadFailure; one
// the process lacked descriptors or memory to load, an OSError with that
// errno (a later call loads it).
#pragma once

#include <string>

#include "common/errors.h"

// How a module defines an entry it exports by name: a C symbol name that
// stays visible whatever the build's default visibility. Every entry and its
// type are declared in container/module_entries.h.
#define QEL_MODULE_ENTRY extern "C" __attribute__((visibility("default")))

namespace qel {

// Loads (once; later calls return the same handle) the module `name`.
void* load_module(const std::string& name);

// The address of `symbol` in a loaded module; ModuleLoadFailure when absent.
void* module_symbol(void* handle, const std::string& module_name, const std::string& symbol);

template <class Fn>
Fn* load_module_function(const std::string& module_name, const std::string& symbol) {
  return reinterpret_cast<Fn*>(module_symbol(load_module(module_name), module_name, symbol));
}

// The folder that modules are loaded from.
std::string module_folder();

}  // namespace qel
