// An alternate signal stack for the calling thread, so that the crash handler
// also runs after a stack overflow. In the dvrcore executable every thread
// gets one as it starts (core/thread_start.cpp); the threads the core creates
// call it first too, for the programs that link the core without that file.
// A second call does nothing; the stack is given back when the thread ends.
#pragma once

namespace tl::core {

void provideAltStack();

}  // namespace tl::core
