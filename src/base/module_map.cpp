#include "base/module_map.h"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace tl::core {

namespace {

struct Module {
  uintptr_t base;   // load address (the file's addresses are relative to it)
  uintptr_t begin;  // lowest and one past the highest address of its executable segments
  uintptr_t end;
  const char* path;  // never freed
};

// Modules live in blocks that are chained and never moved or freed, so the
// handler reads them while a refresh appends.
constexpr size_t kBlockModules = 64;
struct Block {
  Module modules[kBlockModules];
  std::atomic<Block*> next{nullptr};
};

Block firstBlock;
// Entries below it are complete and never change again: the handler reads only those.
std::atomic<size_t> published{0};
std::mutex refreshMutex;

// Entry i, for i below the published count.
const Module& entry(size_t i) {
  const Block* block = &firstBlock;
  for (size_t n = i / kBlockModules; n > 0; --n) block = block->next.load(std::memory_order_acquire);
  return block->modules[i % kBlockModules];
}

int visitModule(dl_phdr_info* info, size_t, void* arg) {
  const auto& executable = *static_cast<const std::string*>(arg);
  uintptr_t begin = UINTPTR_MAX, end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    begin = std::min<uintptr_t>(begin, info->dlpi_addr + segment.p_vaddr);
    end = std::max<uintptr_t>(end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
  }
  if (begin >= end) return 0;
  // The executable has no name in the list.
  const char* path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name
                                                                               : executable.c_str();
  const size_t count = published.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) {
    const Module& m = entry(i);
    if (m.base == info->dlpi_addr && m.begin == begin && m.end == end && std::strcmp(m.path, path) == 0) return 0;
  }
  Block* block = &firstBlock;
  for (size_t n = count / kBlockModules; n > 0; --n) {
    Block* next = block->next.load(std::memory_order_relaxed);
    if (next == nullptr) {
      next = new Block;  // kept: see Block
      block->next.store(next, std::memory_order_release);
    }
    block = next;
  }
  Module& m = block->modules[count % kBlockModules];
  m.base = info->dlpi_addr;
  m.begin = begin;
  m.end = end;
  m.path = strdup(path);  // kept: see Module
  if (m.path == nullptr) return 0;
  published.store(count + 1, std::memory_order_release);
  return 0;
}

}  // namespace

void refreshModuleMap() {
  std::lock_guard lock(refreshMutex);
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string executable(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  dl_iterate_phdr(visitModule, &executable);
}

bool findModule(uintptr_t address, ModuleHit& hit) {
  const size_t count = published.load(std::memory_order_acquire);
  const Module* found = nullptr;
  const Block* block = &firstBlock;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && i % kBlockModules == 0) block = block->next.load(std::memory_order_acquire);
    const Module& m = block->modules[i % kBlockModules];
    if (address >= m.begin && address < m.end) found = &m;
  }
  if (found == nullptr) return false;
  hit.path = found->path;
  hit.offset = address - found->base;
  return true;
}

}  // namespace tl::core
