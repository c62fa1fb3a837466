#include "base/alt_stack.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>

namespace tl::core {

namespace {

// Room for the handler's frames and its report buffer; pages never touched
// cost no memory.
constexpr size_t kAltStackSize = 64 * 1024;

struct AltStack {
  void* memory = nullptr;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kAltStackSize);
  }
};

thread_local AltStack altStack;

}  // namespace

void provideAltStack() {
  if (altStack.memory != nullptr) return;
  // A stack the thread was given by someone else stays.
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAltStackSize);
    return;
  }
  altStack.memory = memory;
}

}  // namespace tl::core
