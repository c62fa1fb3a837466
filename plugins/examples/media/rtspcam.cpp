// rtspcam: filled in by its own change.
#include "h264_frame.h"
#include <libavformat/avformat.h>
