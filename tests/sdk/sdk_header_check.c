/* Compiles the SDK header as strict C11, the way a C plug-in author includes it. */
#include <dvrcore/plugin_api.h>

uint32_t sdk_c_log_id(EventParms* e) { return dvr_log_id_of(e->source); }
