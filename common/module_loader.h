// Modules loaded by name at run time (optional engines, tools and codecs that
// the program works without). A module "name" is the shared library
// lib<name>.so in the installation's library folder: the folder that holds
// libqel_common.so. A module that cannot be loaded raises ModuleLoadFailure.
#pragma once

#include <string>

#include "common/errors.h"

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
