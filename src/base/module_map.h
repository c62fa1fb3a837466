// The code modules mapped into the process (the executable and every shared
// object), recorded when they are loaded, so that a crash report can name the
// module and offset of each frame without calling the loader from a signal
// handler. `addr2line -e MODULE OFFSET` then finds the line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tl::core {

// Reads the loader's list of modules again and adds those new to the map, any
// number of them (it grows here, never in a handler). Modules closed since
// are kept: their addresses may still appear in a crash. Call after each
// dlopen; any thread, not from a signal handler.
void refreshModuleMap();

struct ModuleHit {
  const char* path = nullptr;  // kept until the process ends
  uintptr_t offset = 0;        // the address relative to the module's load address
};

// Async-signal-safe. The module recorded last that holds `address`: a library
// loaded where a closed one was is the one mapped there now. False when no
// recorded module holds it.
bool findModule(uintptr_t address, ModuleHit& hit);

}  // namespace tl::core
