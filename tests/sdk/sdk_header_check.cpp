// Compiles the SDK header alone in C++, with nothing of the core around it.
#include <dvrcore/plugin_api.h>

tl::core::EventView sdkCxxView(const tl::core::EventParms& e) { return tl::core::viewOf(e); }
