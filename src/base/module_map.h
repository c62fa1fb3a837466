// The code modules mapped into the process (the executable and every shared
// object), recorded when they are loaded, so that a crash report can name the
// module and offset of each frame without calling the loader from a signal
// handler. `addr2line -e MODULE OFFSET` then finds the line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tl::core {

// Reads the loader's list of modules again: modules new to it are added, any
// number of them (the table grows here, never in a handler), and modules no
// longer in it are marked closed but kept, as their addresses may still
// appear in a crash. Call after each dlopen and dlclose; any thread, not from
// a signal handler.
void refreshModuleMap();

struct ModuleHit {
  const char* path = nullptr;  // kept until the process ends
  uintptr_t offset = 0;        // the address relative to the module's load address
  bool closed = false;         // not in the loader's list at the last refresh
};

// Async-signal-safe. The module recorded last that holds `address`: a library
// loaded where a closed one was is the one mapped there now. False when no
// recorded module holds it.
bool findModule(uintptr_t address, ModuleHit& hit);

}  // namespace tl::core
