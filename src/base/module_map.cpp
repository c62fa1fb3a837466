#include "base/module_map.h"

#include <link.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cstring>
#include <mutex>

namespace tl::core {

namespace {

struct Module {
  uintptr_t base;   // load address (the file's addresses are relative to it)
  uintptr_t begin;  // lowest and one past the highest address of its loaded segments
  uintptr_t end;
  char path[256];
};

constexpr size_t kMaxModules = 128;
Module modules[kMaxModules];
// Entries below it are complete and never change again: the signal handler
// reads only those.
std::atomic<size_t> published{0};
std::mutex refreshMutex;

int addModule(dl_phdr_info* info, size_t, void*) {
  uintptr_t begin = UINTPTR_MAX, end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    begin = std::min<uintptr_t>(begin, info->dlpi_addr + segment.p_vaddr);
    end = std::max<uintptr_t>(end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
  }
  if (begin >= end) return 0;
  const size_t count = published.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i)
    if (modules[i].begin == begin && modules[i].end == end && modules[i].base == info->dlpi_addr) return 0;
  if (count == kMaxModules) return 1;
  Module& m = modules[count];
  m.base = info->dlpi_addr;
  m.begin = begin;
  m.end = end;
  // The executable has no name in the list.
  const char* name = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : nullptr;
  if (name == nullptr) {
    const ssize_t n = readlink("/proc/self/exe", m.path, sizeof m.path - 1);
    m.path[n > 0 ? n : 0] = '\0';
  } else {
    std::strncpy(m.path, name, sizeof m.path - 1);
    m.path[sizeof m.path - 1] = '\0';
  }
  published.store(count + 1, std::memory_order_release);
  return 0;
}

}  // namespace

void refreshModuleMap() {
  std::lock_guard lock(refreshMutex);
  dl_iterate_phdr(addModule, nullptr);
}

bool findModule(uintptr_t address, char* path, size_t capacity, uintptr_t& offset) {
  const size_t count = published.load(std::memory_order_acquire);
  // The latest module first: a library loaded at an address a closed one had
  // is the one mapped there now.
  for (size_t i = count; i-- > 0;) {
    const Module& m = modules[i];
    if (address < m.begin || address >= m.end) continue;
    size_t n = 0;
    while (n + 1 < capacity && m.path[n] != '\0') {
      path[n] = m.path[n];
      ++n;
    }
    if (capacity > 0) path[n] = '\0';
    offset = address - m.base;
    return true;
  }
  return false;
}

}  // namespace tl::core
