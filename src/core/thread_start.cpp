// Every thread in the process gets an alternate signal stack, so that the
// crash report also covers a stack overflow on a thread the core did not
// create: a plug-in's own, or one of a library it brought in. The executable
// defines and exports pthread_create; the plug-ins and their libraries bind
// to it before the C library's, to which it forwards each thread after
// wrapping its start. Linked into the dvrcore executable only.
//
// Sanitizer builds leave thread creation to their runtimes, which intercept
// it themselves: the crash handler, the only user of the stacks, is not
// installed there.
#include "base/sanitized_build.h"

#ifndef DVRCORE_SANITIZED

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "base/alt_stack.h"
#include "base/module_map.h"
#include "plugin/call_trace.h"

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct ThreadStart {
  void* (*routine)(void*);
  void* arg;
  uintptr_t startedFrom;
};

void* startThread(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  tl::core::provideAltStack();
  tl::core::thisThread().startedFrom = start.startedFrom;
  return start.routine(start.arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  static const auto next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (next == nullptr) return EAGAIN;
  const auto caller = reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
  // A library starting a thread from its constructor, inside a dlopen that
  // has not returned yet: recorded now, so that a crash names its frames.
  if (tl::core::ModuleHit hit; !tl::core::findModule(caller, hit)) tl::core::refreshModuleMap();
  auto* start = new (std::nothrow) ThreadStart{routine, arg, caller};
  if (start == nullptr) return EAGAIN;
  const int result = next(thread, attr, startThread, start);
  if (result != 0) delete start;
  return result;
}

#endif
