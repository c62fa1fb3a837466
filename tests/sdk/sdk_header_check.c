/* Compiles the SDK header as strict C11, the way a C plug-in author includes it. */
#include <dvrcore/plugin_api.h>

uint32_t sdk_c_log_id(EventParms* e) { return dvr_log_id_of(e->source); }

/* The SDK version, the named levels, the outside id range and the end of a search. */
#if DVR_SDK_VERSION < 2
#error "the SDK version counts the additions"
#endif
int32_t sdk_c_warning_level(void) { return DVR_LOG_WARNING; }
uint64_t sdk_c_outside_address(void) { return DVR_ADDRESS_OF_ID(DVR_PLUGIN_ID_EXTERNAL_FIRST); }
int sdk_c_is_end(const EventParms* e) { return dvr_is_search_end(e); }
