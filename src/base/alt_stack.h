// An alternate signal stack for the calling thread, so that the crash handler
// also runs after a stack overflow. Each thread the core creates calls it
// first; the stack is given back when the thread ends.
#pragma once

namespace tl::core {

void provideAltStack();

}  // namespace tl::core
