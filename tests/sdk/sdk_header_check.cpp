// Compiles the SDK header alone in C++, with nothing of the core around it.
#include <dvrcore/plugin_api.h>

tl::core::EventView sdkCxxView(const tl::core::EventParms& e) { return tl::core::viewOf(e); }

// The SDK version, the named levels, the outside id range and the end of a search.
static_assert(DVR_SDK_VERSION >= 2, "the SDK version counts the additions");
static_assert(DVR_LOG_CRITICAL == 100 && DVR_ADDRESS_OF_ID(DVR_PLUGIN_ID_EXTERNAL_LAST) == 0x00FE0000ull,
              "levels and ids are constant expressions in C++ too");
bool sdkCxxIsEnd(const tl::core::EventParms& e) { return dvr_is_search_end(&e) != 0; }
