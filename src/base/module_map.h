// The code modules mapped into the process (the executable and every shared
// object), recorded when they are loaded, so that a crash report can name the
// module and offset of each frame without calling the loader from a signal
// handler. `addr2line -e MODULE OFFSET` then finds the line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tl::core {

// Reads the loader's list of modules again. Call after each dlopen; any
// thread, not from a signal handler. Modules closed since are kept (their
// addresses may still appear in a crash); a table that is full keeps its
// first entries.
void refreshModuleMap();

// Async-signal-safe. The module holding `address`: copies its path (NUL
// ended, cut to `capacity`) and sets `offset` to the address relative to the
// module's load address. False when no recorded module holds it.
bool findModule(uintptr_t address, char* path, size_t capacity, uintptr_t& offset);

}  // namespace tl::core
